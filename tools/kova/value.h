// Values of the kova tool: parsing command-line text into framework variants
// (with type inference), and showing variants as text tokens and as JSON.
// Pure functions over caller-owned variants; safe from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "system/kiv_variant.h"

namespace kova_tool {

// Releases a counted framework object when its holder goes.
struct ReleaseDeleter {
  void operator()(IKIVInterface* object) const {
    if (object != nullptr) object->Release();
  }
};
template <typename T>
using Ref = std::unique_ptr<T, ReleaseDeleter>;

// A new empty variant; null only when the framework cannot create one.
Ref<IKIVVariant> NewVariant();

enum class ValueType { kInfer, kString, kInt, kUInt, kBool, kDouble };

// The type inference rule: "true"/"false" -> bool; a decimal integer without
// leading zeros -> int, or uint above the int64 maximum; any other decimal
// number (fraction, exponent, or an integer too large for 64 bits) ->
// double; everything else -> string. Never returns kInfer.
ValueType InferType(std::string_view text);

// Parses `text` as `type` into `value`. False with `error` naming the text
// and the type expected ("'12x' is not a signed 64-bit integer").
bool ParseValue(std::string_view text, ValueType type, IKIVVariant* value, std::string& error);

// "empty", "bool", "int", "uint", "double", "string", "string-message",
// "string-pack", "string-pack-message".
const char* VariantTypeName(kivVariantType type);

// The value as plain text: decimal numbers (a double always shows a point or
// an exponent, so it reads back as a double), strings as they are.
std::string FormatValue(IKIVVariant* value);

// The value as JSON: null, a boolean, a number, a string, an array of
// strings (pack), or {"message": N, "text": T} for message strings.
nlohmann::json ValueToJson(IKIVVariant* value);

}  // namespace kova_tool
