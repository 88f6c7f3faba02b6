/*
 * Parses dotenv text and puts its assignments into an environment reached through two callbacks.
 * Loading a file opens it, checks the open descriptor, reads it whole, checks the encoding and
 * only then hands the text to `apply`. `apply` cuts the text into logical entries and gives each
 * one to a fresh parser, which reads the environment for substitutions but does not change it.
 * Assignment happens in `apply` alone, so an entry can be parsed again when an open quote needs a
 * further line.
 */
#include "app/dotenv.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>

#include "base/error_text.hpp"
#include "base/unicode.hpp"
#include "logging/log.hpp"
#include "logging/redact.hpp"

namespace tavix::dotenv {

namespace {

constexpr std::string_view kTarget = "desktop_lib";

bool is_blank(char c) { return c == ' ' || c == '\t'; }
bool is_ascii_alpha(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_ascii_digit(unsigned char c) { return c >= '0' && c <= '9'; }
bool key_start(unsigned char c) { return is_ascii_alpha(c) || c == '_'; }
// A dot or digit may follow the first character but not start a key: `A.B` and `A1` are keys, `.A`
// and `1A` are not.
bool key_char(unsigned char c) { return is_ascii_alpha(c) || is_ascii_digit(c) || c == '_' || c == '.'; }
// `$NAME` takes letters and digits of any script, no underscore.
bool name_char(unsigned char c) { return is_ascii_alpha(c) || is_ascii_digit(c) || c >= 0x80; }

// A cursor over one logical entry, good for a single `parse`. It keeps a view and two references,
// so the text, the environment and the map must outlive it.
class EntryParser {
 public:
  EntryParser(std::string_view text, const Environment& env, const std::map<std::string, std::string>& file_values)
      : s_(text), env_(env), file_(file_values) {}

  // Key and value of one logical entry; none for a comment or blank entry.
  Result<std::optional<std::pair<std::string, std::string>>> parse() {
    skip_blanks();
    if (at_end() || peek() == '#') return std::optional<std::pair<std::string, std::string>>{};
    auto key = read_key();
    if (!key) return fail(key.error());
    skip_blanks();
    // `export` is a prefix only when something other than `=` follows: `export A=1` sets `A`,
    // while `export=1` sets a key named `export`.
    if (*key == "export" && !at_end() && peek() != '=') {
      key = read_key();
      if (!key) return fail(key.error());
      skip_blanks();
    }
    if (at_end() || peek() != '=') return fail("expected '=' after key " + *key);
    ++i_;
    skip_blanks();
    auto value = read_value();
    if (!value) return fail(value.error());
    return std::optional<std::pair<std::string, std::string>>(std::make_pair(*key, *value));
  }

  // Whether `parse` failed only because a quoted part was still open at the
  // end of the text: the entry goes on onto the next line.
  bool quote_open_at_end() const { return quote_open_at_end_; }

 private:
  bool at_end() const { return i_ >= s_.size(); }
  char peek() const { return s_[i_]; }
  void skip_blanks() {
    while (!at_end() && is_blank(peek())) ++i_;
  }

  // Offsets in error texts count from the start of the entry, not of the file: `1A=2` fails at
  // offset 0 on whatever line it stands.
  Result<std::string> read_key() {
    if (at_end() || !key_start(static_cast<unsigned char>(peek())))
      return fail("invalid key at offset " + std::to_string(i_));
    std::size_t start = i_;
    while (!at_end() && key_char(static_cast<unsigned char>(peek()))) ++i_;
    return std::string(s_.substr(start, i_ - start));
  }

  // The environment is asked first, as in `apply`. A name found in neither place gives an empty
  // string, not an error.
  std::string lookup(const std::string& name) const {
    if (auto v = env_.get(name)) return *v;
    if (auto it = file_.find(name); it != file_.end()) return it->second;
    return "";
  }

  // Called with the cursor on the `$`. With `A` set to `x`, `$A_B` ends the name at the underscore
  // and gives `x_B`, while `${A_B}` looks up the whole of `A_B`.
  Result<void> substitute(std::string& out) {
    ++i_;  // '$'
    if (!at_end() && peek() == '{') {
      auto close = s_.find('}', i_ + 1);
      if (close == std::string_view::npos) return fail("unterminated ${ substitution");
      out += lookup(std::string(s_.substr(i_ + 1, close - i_ - 1)));
      i_ = close + 1;
      return {};
    }
    std::size_t start = i_;
    while (!at_end() && name_char(static_cast<unsigned char>(peek()))) ++i_;
    // No name follows, so the dollar sign stands for itself: `5$` stays `5$`.
    if (i_ == start) {
      out += '$';
      return {};
    }
    out += lookup(std::string(s_.substr(start, i_ - start)));
    return {};
  }

  Result<void> escape(std::string& out) {
    ++i_;  // '\'
    // This failure leaves `quote_open_at_end_` unset, so a backslash as the last character of a
    // line ends the parse even inside double quotes; it does not join two lines.
    if (at_end()) return fail("backslash at end of value");
    char c = peek();
    ++i_;
    switch (c) {
      case 'n': out += '\n'; return {};
      case '\\':
      case '\'':
      case '"':
      case '$':
      case ' ': out += c; return {};
      default: return fail(std::string("invalid escape \\") + c);
    }
  }

  // Adjacent pieces are joined into one value: `a"b c"'d'` gives `ab cd`. A `#` starts a comment
  // only at the start of the value or after a blank, so `a#b` is kept whole.
  Result<std::string> read_value() {
    std::string out;
    if (at_end() || peek() == '#') return out;
    while (!at_end()) {
      char c = peek();
      if (is_blank(c)) {
        // Unquoted text ends at a blank; only blanks or a comment may follow.
        skip_blanks();
        if (at_end() || peek() == '#') return out;
        // For `A=x y` the cursor has passed the blank and stands on the `y`, so the error names
        // offset 4.
        return fail("unexpected text after value at offset " + std::to_string(i_));
      }
      if (c == '\'') {
        auto close = s_.find('\'', i_ + 1);
        if (close == std::string_view::npos) {
          quote_open_at_end_ = true;
          return fail("unterminated single quote");
        }
        // Copied as it stands: neither backslash nor `$` has a meaning between single quotes.
        out += s_.substr(i_ + 1, close - i_ - 1);
        i_ = close + 1;
      } else if (c == '"') {
        ++i_;
        for (;;) {
          if (at_end()) {
            quote_open_at_end_ = true;
            return fail("unterminated double quote");
          }
          char d = peek();
          if (d == '"') {
            ++i_;
            break;
          }
          if (d == '\\') {
            if (auto e = escape(out); !e) return fail(e.error());
          } else if (d == '$') {
            if (auto e = substitute(out); !e) return fail(e.error());
          } else {
            out += d;
            ++i_;
          }
        }
      } else if (c == '\\') {
        if (auto e = escape(out); !e) return fail(e.error());
      } else if (c == '$') {
        if (auto e = substitute(out); !e) return fail(e.error());
      } else {
        out += c;
        ++i_;
      }
    }
    return out;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  const Environment& env_;
  const std::map<std::string, std::string>& file_;
  bool quote_open_at_end_ = false;
};

}  // namespace

Environment process_environment() {
  return Environment{[](const std::string& key) -> std::optional<std::string> {
                       // The text is copied at once, because a later `setenv` may invalidate the
                       // pointer `getenv` returned.
                       const char* v = std::getenv(key.c_str());
                       if (v == nullptr) return std::nullopt;
                       std::string value(v);
                       // A value that is not valid Unicode counts as not set.
                       if (!is_valid_utf8(value)) return std::nullopt;
                       return value;
                     },
                     // The .env files are applied at start-up (run_app), before the
                     // shell and the engine start the threads that read the environment.
                     [](const std::string& key, const std::string& value) {
                       ::setenv(key.c_str(), value.c_str(), 1);  // NOLINT(concurrency-mt-unsafe)
                     }};
}

Result<void> apply(std::string_view text, const Environment& env) {
  // A UTF-8 byte order mark would otherwise count as part of the first key, and `key_start` would
  // reject it.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  std::map<std::string, std::string> file_values;
  std::size_t pos = 0;
  // One logical entry: a physical line, or several while a quote is open.
  // Only the parser knows where a quote opens (not inside a comment, for
  // one), so it is asked again with each further line.
  std::string entry;
  bool continued = false;
  while (pos < text.size()) {
    auto nl = text.find('\n', pos);
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    // Stripped from continued lines too, so a quoted value from a file with CRLF line ends holds
    // plain `\n`.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // Puts back the line break that the split removed: `A="x` followed by `y"` is parsed as one
    // entry whose value is `x`, a newline and `y`.
    if (continued) entry += '\n';
    entry += line;
    EntryParser parser(entry, env, file_values);
    auto parsed = parser.parse();
    if (!parsed && parser.quote_open_at_end()) {
      // No line is left that could close the quote; without this check the loop would end and the
      // unfinished entry would be dropped without an error.
      if (pos >= text.size()) return fail("unterminated quote at end of file");
      continued = true;
      continue;
    }
    entry.clear();
    continued = false;
    if (!parsed) return fail(parsed.error());
    if (!*parsed) continue;
    auto& [key, value] = **parsed;
    // After `A=1`, a later `A=2` finds `A` set and is skipped. With the process environment, a
    // variable whose value is not valid UTF-8 reads as unset, so the file's value replaces it.
    if (env.get(key)) continue;  // the environment and earlier assignments win
    env.set(key, value);
    file_values.emplace(key, value);
  }
  return {};
}

std::optional<std::string> untrusted_reason(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::string("cannot stat: ") + tavix::system_error_text(errno);
  if (!S_ISREG(st.st_mode)) return std::string("not a regular file");
  if (st.st_uid != ::getuid() && st.st_uid != 0)
    return "owned by uid " + std::to_string(st.st_uid) + ", not by this user or root";
  // Any write bit beyond the owner's is enough to refuse: mode 0644 passes, 0664 does not. Read
  // bits are not looked at.
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) return std::string("writable by group or others");
  return std::nullopt;
}

void load_dotenv_file(const std::filesystem::path& path, const Environment& env) {
  // The file type is checked only after opening, so `O_NOCTTY` keeps a path that names a terminal
  // from making it the controlling one. `O_CLOEXEC` keeps the descriptor out of programs started
  // meanwhile.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) {
    TAVIX_INFO(kTarget, "{}",
               "tavix: no .env loaded from " + path.string() + " (" + tavix::system_error_text(errno) + ")");
    return;
  }
  // Closes the descriptor on each of the returns below.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (auto why = untrusted_reason(fd)) {
    TAVIX_WARN(kTarget, "{}", "tavix: no .env loaded from " + path.string() + " (refused: " + *why + ")");
    return;
  }
  std::string text;
  char buf[8192];
  for (;;) {
    auto n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before it delivered data; this is no failure, so it is tried
      // again.
      if (errno == EINTR) continue;
      TAVIX_INFO(kTarget, "{}",
                 "tavix: no .env loaded from " + path.string() + " (" + tavix::system_error_text(errno) + ")");
      return;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  // Checked over the whole text before parsing, so a file with one bad byte sets nothing at all.
  if (!is_valid_utf8(text)) {
    TAVIX_INFO(kTarget, "{}", "tavix: no .env loaded from " + path.string() + " (file is not UTF-8)");
    return;
  }
  // The parser's error may quote text from the file, such as a key, hence `neutralize` before it
  // is logged.
  if (auto applied = dotenv::apply(text, env); !applied) {
    TAVIX_INFO(kTarget, "{}",
               "tavix: no .env loaded from " + path.string() + " (" + logging::neutralize(applied.error()) + ")");
    return;
  }
  TAVIX_INFO(kTarget, "{}", "tavix: loaded .env from " + path.string());
}

}  // namespace tavix::dotenv
