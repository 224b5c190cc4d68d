// The console's page, its script and its style sheet, built into the program from console/.
#pragma once

namespace qov_sim {

extern const char CONSOLE_PAGE_HTML[];  // console/index.html
extern const char CONSOLE_PAGE_JS[];    // console/app.js
extern const char CONSOLE_PAGE_CSS[];   // console/style.css

}  // namespace qov_sim
