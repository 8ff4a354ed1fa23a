// Text helpers of the kova tool: quoting of tokens for line-oriented output,
// the matching tokenizer for the lines `kova publish` reads, and UTF-8
// checks. Pure functions, safe from any thread.
//
// A token is printed as it is when it is non-empty valid UTF-8 without
// blanks, control bytes or a leading double quote; otherwise it is put in
// double quotes with C-style escapes (\" \\ \n \r \t \xHH), so text that came
// from a peer can neither forge an output line nor send terminal controls.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace kova_tool {

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates).
bool IsValidUtf8(std::string_view text);

// The token as it must be written so that Tokenize reads it back unchanged.
std::string QuoteToken(std::string_view text);

// Splits a line into tokens separated by blanks (spaces, tabs). A token that
// begins with a double quote runs to the matching closing quote and may hold
// escapes; the closing quote must be followed by a blank or the end. NUL
// bytes (also through \x00) are refused, as the wire strings cannot hold
// them. Returns false with `error` set on a malformed line.
bool Tokenize(std::string_view line, std::vector<std::string>& tokens, std::string& error);

// Joins tokens with single spaces: how a "rest of the line" field is formed.
std::string JoinTokens(const std::vector<std::string>& tokens, size_t first);

}  // namespace kova_tool
