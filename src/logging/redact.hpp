#pragma once
// Redaction of personal values in log text, in two strengths, plus the
// neutraliser that callers apply to outside values before quoting them.
//
// A redacted value becomes "<redacted:" + the eight lower-case hex digits of
// its FNV-1a-32 hash + ">": no key or salt, so equal values give equal tokens
// in every line, file and run (they can be correlated, not read back).
//
// - `redact_links` runs on every line as it is formatted: invite codes in
//   "tavix://join/" links, codes after "/meeting/", "x-" + 32 hex digit
//   identifiers (room credentials "room-…"), JSON web tokens and
//   "access_token=" query values never reach a file or standard output.
// - `redact` is the full set for text that leaves the machine or is handed to
//   the user (log export, crash reports, breadcrumbs): the link pass, user
//   names in "/Users/" and "/home/" paths, quoted room names and identities,
//   participant names with their parenthesised identities, e-mail addresses.
//
// All functions are pure and thread-safe.

#include <string>
#include <string_view>

namespace tavix::logging {

// "<redacted:xxxxxxxx>" for `value`.
std::string redaction_token(std::string_view value);

// Every double quote and apostrophe replaced by U+2019, so that the value
// cannot end the quotes it is logged in. Text without quotes comes back as is.
std::string neutralize_quotes(std::string_view text);

// What every outside value goes through before it is put into a message:
// `neutralize_quotes`, invalid UTF-8 replaced by U+FFFD, and control
// characters written as escapes ("\n", "\r", "\t", "\xNN") so that a value
// can never start a line of its own in the log.
std::string neutralize(std::string_view text);

// A text in double quotes with backslashes, quotes and control characters
// escaped ("\n", "\r", "\t", "\u{1b}"), for ids and values written into log
// lines and error messages.
std::string quoted_text(std::string_view text);

std::string redact_after_marker(std::string_view text, std::string_view marker, bool case_blind);
std::string redact_quoted(std::string_view text, std::string_view prefix);
std::string redact_identifiers(std::string_view text);
std::string redact_jwts(std::string_view text);
std::string redact_links(std::string_view text);
std::string redact(std::string_view text);

}  // namespace tavix::logging
