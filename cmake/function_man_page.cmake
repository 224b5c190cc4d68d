# Makes the manual page of one function of the C interface from its source in docs/man/functions
# and its declaration in the public header; run as
#   cmake -DSOURCE=... -DHEADER=... -DVERSION=... -DLIBRARY_PAGE=... -DOUTPUT=...
#         -P function_man_page.cmake
# (VERSION: the project's, which CMakeLists.txt reads from the header).
#
# The source: its first line "NAME - what it does"; then sections, each "## TITLE" (in the
# page's order: DESCRIPTION, RETURN VALUE, ERRORS, THREADS, EXAMPLE, SEE ALSO) followed by
# paragraphs parted by blank lines, items beginning with "- " (continued by indented lines),
# code between lines of ``` , `code` in bold and *name* (a parameter) in italics. The NAME and
# SYNOPSIS sections are made here: the synopsis is the header's declaration.

cmake_minimum_required(VERSION 3.18)  # lists keep their empty items: the blank lines
get_filename_component(function ${SOURCE} NAME_WE)

# The declaration as a host writes it: the export macro is empty outside the library.
file(STRINGS ${HEADER} declaration REGEX "^QOV_EXPORT .*[^A-Za-z_]${function}\\(")
if(NOT declaration)
  message(FATAL_ERROR "${HEADER} declares no ${function}")
endif()
string(REGEX REPLACE "^QOV_EXPORT +" "" declaration "${declaration}")
string(REPLACE "\\;" ";" declaration "${declaration}")
# The date of the library's own page, so that the pages of one release agree.
file(STRINGS ${LIBRARY_PAGE} title REGEX "^\\.TH ")
string(REGEX MATCH "\"[0-9-]+\"" date "${title}")

# Lines as list items: the list's own separators and brackets are kept out of the way first.
file(READ ${SOURCE} text)
string(REPLACE "\\" "\\e" text "${text}")
string(REPLACE ";" "@SEMICOLON@" text "${text}")
string(REPLACE "[" "@OPEN@" text "${text}")
string(REPLACE "]" "@CLOSE@" text "${text}")
string(REPLACE "-" "\\-" text "${text}")
string(REPLACE "\n" ";" lines "${text}")

# Text for roff: a line that would read as a request is kept as text.
function(roff_text line)
  if(line MATCHES "^[.']")
    set(line "\\&${line}")
  endif()
  set(out "${line}" PARENT_SCOPE)
endfunction()

set(page ".TH ${function} 3 ${date} \"QOV POS SDK ${VERSION}\" \"Library Functions Manual\"\n")
string(APPEND page ".nh\n.ad l\n")
list(POP_FRONT lines summary)
string(REGEX REPLACE "^${function} +\\\\- +" "" summary "${summary}")
string(APPEND page ".SH NAME\n${function} \\- ${summary}\n")
string(REPLACE "-" "\\-" synopsis "${declaration}")
string(APPEND page ".SH SYNOPSIS\n.nf\n.B #include <qov_pos_sdk.h>\n.PP\n.B ${synopsis}\n.fi\n")
string(APPEND page ".PP\nLink with\n.BR \\-lQOV_POS_SDK_CORE .\n")

set(in_code FALSE)
set(paragraph FALSE)
foreach(line IN LISTS lines)
  if(in_code)
    if(line STREQUAL "```")
      string(APPEND page ".fi\n.RE\n")
      set(in_code FALSE)
      set(paragraph TRUE)
    else()
      roff_text("${line}")
      string(APPEND page "${out}\n")
    endif()
  elseif(line MATCHES "^```")
    string(APPEND page ".PP\n.RS 4\n.nf\n")
    set(in_code TRUE)
  elseif(line MATCHES "^## (.*)$")
    string(APPEND page ".SH ${CMAKE_MATCH_1}\n")
    set(paragraph FALSE)
  elseif(line STREQUAL "")
    set(paragraph TRUE)
  else()
    string(REGEX REPLACE "`([^`]+)`" "\\\\fB\\1\\\\fR" line "${line}")
    string(REGEX REPLACE "\\*([A-Za-z_]+)\\*" "\\\\fI\\1\\\\fR" line "${line}")
    if(line MATCHES "^\\\\- (.*)$")
      string(APPEND page ".IP \\(bu 2\n")
      set(line "${CMAKE_MATCH_1}")
    elseif(paragraph)
      string(APPEND page ".PP\n")
    endif()
    set(paragraph FALSE)
    string(REGEX REPLACE "^ +" "" line "${line}")
    roff_text("${line}")
    string(APPEND page "${out}\n")
  endif()
endforeach()
if(in_code)
  message(FATAL_ERROR "${SOURCE}: a code block without its closing line")
endif()

string(REPLACE "@SEMICOLON@" ";" page "${page}")
string(REPLACE "@OPEN@" "[" page "${page}")
string(REPLACE "@CLOSE@" "]" page "${page}")
file(WRITE ${OUTPUT} "${page}")
