// Quoting and tokenizing of the tool's line formats.
#include "tools/kova/text.h"

#include <cstdint>

namespace kova_tool {
namespace {

// Turns arbitrary bytes into single-line tokens and splits such lines back into the original
// strings. QuoteToken asks NeedsQuotes whether the text can stand bare and otherwise escapes it
// byte by byte, with Utf8SequenceLength deciding which bytes may be copied. Tokenize reverses
// this, resolving escapes only inside quotes. The two must change together: an escape written by
// one has to be known to the other. No state is kept between calls.
bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Length of the valid UTF-8 sequence at text[i], or 0 when it is not one.
size_t Utf8SequenceLength(std::string_view text, size_t i) {
  const auto byte = [&](size_t k) { return static_cast<uint8_t>(text[k]); };
  const uint8_t b0 = byte(i);
  if (b0 < 0x80) return 1;
  size_t n = 0;
  uint32_t cp = 0;
  // 0xC0 and 0xC1 are left out because they could only start overlong two-byte forms, so the range
  // check further down needs no case for n == 2.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    n = 2;
    cp = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    n = 3;
    cp = b0 & 0x0F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    n = 4;
    cp = b0 & 0x07;
  } else {
    return 0;
  }
  // Subtracting avoids an overflow in i + n; it relies on callers passing i < text.size().
  if (text.size() - i < n) return 0;
  for (size_t k = 1; k < n; ++k) {
    const uint8_t b = byte(i + k);
    if ((b & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: E2 82 AC starts with 0x2, goes to 0x82 and ends as
    // 0x20AC.
    cp = (cp << 6) | (b & 0x3F);
  }
  // The lead byte alone does not settle the range: E0 80 80 would be an overlong zero, and F4 90
  // 80 80 would be 0x110000.
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return 0;
  if (cp >= 0xD800 && cp <= 0xDFFF) return 0;
  return n;
}

bool NeedsQuotes(std::string_view text) {
  // Only a leading quote matters, since Tokenize reads quotes and backslashes inside a bare token
  // literally: a"b and a\b stay unquoted.
  if (text.empty() || text.front() == '"') return true;
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<uint8_t>(text[i]);
    if (c <= 0x20 || c == 0x7F) return true;
    const size_t n = Utf8SequenceLength(text, i);
    if (n == 0) return true;
    i += n;
  }
  return false;
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool IsValidUtf8(std::string_view text) {
  for (size_t i = 0; i < text.size();) {
    const size_t n = Utf8SequenceLength(text, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

std::string QuoteToken(std::string_view text) {
  if (!NeedsQuotes(text)) return std::string(text);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < text.size();) {
    const char c = text[i];
    const auto u = static_cast<uint8_t>(c);
    switch (c) {
      case '"': out += "\\\""; ++i; continue;
      case '\\': out += "\\\\"; ++i; continue;
      case '\n': out += "\\n"; ++i; continue;
      case '\r': out += "\\r"; ++i; continue;
      case '\t': out += "\\t"; ++i; continue;
      default: break;
    }
    // Control bytes are valid one-byte UTF-8, so they are forced to length 0 here to reach the \x
    // branch: 0x1B is written as \x1b.
    const size_t n = (u < 0x20 || u == 0x7F) ? 0 : Utf8SequenceLength(text, i);
    if (n == 0) {
      out += "\\x";
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0xF]);
      // Advances by one byte only, so valid text right after a broken sequence is still
      // recognised.
      ++i;
    } else {
      out.append(text.substr(i, n));
      i += n;
    }
  }
  out.push_back('"');
  return out;
}

bool Tokenize(std::string_view line, std::vector<std::string>& tokens, std::string& error) {
  tokens.clear();
  size_t i = 0;
  while (true) {
    while (i < line.size() && IsBlank(line[i])) ++i;
    // Blank lines and trailing blanks end here, successfully and without adding an empty token;
    // only "" in quotes produces one.
    if (i == line.size()) return true;
    std::string token;
    if (line[i] != '"') {
      while (i < line.size() && !IsBlank(line[i])) {
        if (line[i] == '\0') {
          error = "NUL byte in line";
          return false;
        }
        token.push_back(line[i++]);
      }
      tokens.push_back(std::move(token));
      continue;
    }
    const size_t start = i++;
    bool closed = false;
    while (i < line.size()) {
      const char c = line[i++];
      if (c == '"') {
        closed = true;
        break;
      }
      if (c == '\0') {
        error = "NUL byte in line";
        return false;
      }
      if (c != '\\') {
        token.push_back(c);
        continue;
      }
      // A backslash as the last character leaves closed false, so it is reported as an
      // unterminated quote.
      if (i == line.size()) break;
      const char e = line[i++];
      switch (e) {
        case '"': token.push_back('"'); break;
        case '\\': token.push_back('\\'); break;
        case 'n': token.push_back('\n'); break;
        case 'r': token.push_back('\r'); break;
        case 't': token.push_back('\t'); break;
        case 'x': {
          const int hi = i < line.size() ? HexValue(line[i]) : -1;
          const int lo = i + 1 < line.size() ? HexValue(line[i + 1]) : -1;
          if (hi < 0 || lo < 0) {
            // i is already past the 'x', so i - 1 is the one-based column of the backslash: for
            // "\xg it is 2.
            error = "bad \\x escape (two hex digits expected) at column " + std::to_string(i - 1);
            return false;
          }
          if (hi == 0 && lo == 0) {
            error = "\\x00 is not allowed: strings cannot hold NUL bytes";
            return false;
          }
          token.push_back(static_cast<char>(hi * 16 + lo));
          i += 2;
          break;
        }
        default:
          error = std::string("unknown escape \\") + e + " at column " + std::to_string(i - 1);
          return false;
      }
    }
    if (!closed) {
      error = "unterminated quote starting at column " + std::to_string(start + 1);
      return false;
    }
    // Refuses "a"b, which could otherwise be read as one token or two.
    if (i < line.size() && !IsBlank(line[i])) {
      error = "closing quote at column " + std::to_string(i) + " must be followed by a blank";
      return false;
    }
    tokens.push_back(std::move(token));
  }
}

std::string JoinTokens(const std::vector<std::string>& tokens, size_t first) {
  std::string out;
  // A first at or beyond the end gives an empty string. Runs of blanks in the source line come
  // back as one space.
  for (size_t i = first; i < tokens.size(); ++i) {
    if (i > first) out.push_back(' ');
    out += tokens[i];
  }
  return out;
}

}  // namespace kova_tool
