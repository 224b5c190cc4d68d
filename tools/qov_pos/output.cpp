/*
 * Keeps the program's own output apart from what else is written to standard output. claim_output
 * saves a copy of that descriptor and points the original at standard error; out() then writes to
 * the copy through a buffer. Until then, or if a step fails, out() is std::cout.
 */
#include "output.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <iostream>
#include <streambuf>

namespace qov_cli {

namespace {

// Writes through to a descriptor, buffering until a flush or a full buffer.
class DescriptorBuffer : public std::streambuf {
 public:
  explicit DescriptorBuffer(int fd) : fd_(fd) { setp(buffer_, buffer_ + sizeof buffer_); }
  ~DescriptorBuffer() override { sync(); }

 protected:
  // Empties the full buffer first, then stores c in it.
  int_type overflow(int_type c) override {
    if (sync() != 0) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) sputc(traits_type::to_char_type(c));
    return traits_type::not_eof(c);
  }
  int sync() override {
    const char* next = pbase();
    while (next < pptr()) {
      const ssize_t n = ::write(fd_, next, static_cast<size_t>(pptr() - next));
      // An interrupted write is repeated; a short one continues from next.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return -1;
      next += n;
    }
    setp(buffer_, buffer_ + sizeof buffer_);
    return 0;
  }

 private:
  int fd_;
  char buffer_[4096];
};

std::ostream* g_out = &std::cout;

}  // namespace

void claim_output() {
  std::cout.flush();
  const int own = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (own < 0) return;  // shared with the library, as before
  if (::dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    ::close(own);
    return;
  }
  // Static, so the buffer lives until normal exit, when its destructor flushes the rest.
  static DescriptorBuffer buffer(own);
  static std::ostream stream(&buffer);
  g_out = &stream;
}

std::ostream& out() {
  return *g_out;
}

}  // namespace qov_cli
