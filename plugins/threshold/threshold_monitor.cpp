// The threshold monitor.
#include "plugins/threshold/threshold_monitor.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "plugins/threshold/hash_index.h"
#include "plugins/threshold/rules.h"
#include "system/kiv.h"
#include "system/template/bexSmartPointer.h"

namespace threshold {

namespace {

uint32 TraceCode() {
  static const uint32 code = kivDebugAllocateCode("kova.plugin.threshold");
  return code;
}

// The number a value holds: any numeric type, a boolean as 0 or 1, or a
// string that is a number as a whole.
bool NumericValue(IKIVVariant* v, double& out) {
  switch (v->GetType()) {
    case kivVariantDouble:
      return v->GetDouble(out);
    case kivVariantInteger: {
      int64 i = 0;
      if (!v->GetInteger(i)) return false;
      out = static_cast<double>(i);
      return true;
    }
    case kivVariantUnsigned: {
      uint64 u = 0;
      if (!v->GetUnsigned(u)) return false;
      out = static_cast<double>(u);
      return true;
    }
    case kivVariantBool: {
      bool b = false;
      if (!v->GetBool(b)) return false;
      out = b ? 1 : 0;
      return true;
    }
    case kivVariantString: {
      kivString s;
      if (!v->GetString(s) || s.IsEmpty()) return false;
      char* end = nullptr;
      out = std::strtod(s.c_str(), &end);
      return end == s.c_str() + s.GetLength();
    }
    default:
      return false;
  }
}

class Monitor final : public kivComponent, public IKOVAMonitor {
 public:
  Monitor() {
    x_SetInterface("IKIVInterface", static_cast<IKOVAMonitor*>(this), nullptr);
    x_SetInterface("IKOVAMonitor", static_cast<IKOVAMonitor*>(this), nullptr);
  }
  KIV_COMPONENT_FORWARDING

  bool Initialise(IKOVADaemon* daemon, const char* name, IKIVConfigNode* config) override {
    kivDebugSeq seq(TraceCode(), "Initialise", "%s", name);
    name_ = name == nullptr ? "" : name;
    kivStringArray rules;
    if (config == nullptr || !config->GetChildNames(rules)) return false;
    rules.Sort(true);
    for (const kivString& rule_name : rules) {
      bexSmartPointer<IKIVConfigNode> node;
      auto rule = std::make_unique<Rule>();
      std::string key, reason;
      if (!config->GetChildNode(rule_name, &node) || !ParseRule(node.get(), rule_name, *rule, key, reason)) {
        kivDebug(TraceCode(), "FAIL threshold monitor <%s>, rule <%s>: key '%s' %s", name_.c_str(),
                 rule_name.c_str(), key.c_str(), reason.c_str());
        kivSetLastError(1, "threshold", 1, name_.c_str(), rule_name.c_str(), key.c_str(), reason.c_str());
        return false;
      }
      Index& index = IndexFor(rule->attribute);
      if (rule->glob) {
        index.globs.push_back(rule.get());
      } else {
        index.has_exact = true;
        exact_.Insert(PairHash(Hash(rule->attribute), Hash(rule->path)), static_cast<uint32>(rules_.size()));
      }
      rules_.push_back(std::move(rule));
    }
    index_of_.clear();
    for (uint32 i = 0; i < indexes_.size(); ++i) {
      const Index& index = indexes_[i];
      names_.Insert(Hash(index.attribute), i | (index.has_exact ? kHasExact : 0) | (index.globs.empty() ? 0 : kHasGlobs));
    }
    if (rules_.empty()) kivDebug(TraceCode(), "WARNING: threshold monitor <%s> has no rules", name_.c_str());
    daemon->GetWriteContext(nullptr, &context_);
    return context_.IsAttached();
  }

  bool Activate() override { return true; }

  bool Shutdown() override {
    context_.Clear();
    return true;
  }

  bool SetAttribute(const char* path, const char* name, IKIVVariant* value) override {
    if (value == nullptr) return true;
    uint64 hash = 0;
    const std::string_view attribute = Hashed(name, hash);
    // The slot says what the attribute's rules are, so a change whose
    // attribute has no glob rule never looks at the index itself; a rule
    // compares its own attribute and path before it checks a value, so a
    // hash shared by two names costs a comparison, never a wrong alert.
    bool exact_done = false;
    names_.ForEach(hash, [&](uint32 slot) {
      if ((slot & kHasExact) != 0 && !exact_done) {
        exact_done = true;
        uint64 path_hash = 0;
        const std::string_view container = Hashed(path, path_hash);
        exact_.ForEach(PairHash(hash, path_hash), [&](uint32 i) {
          Rule& rule = *rules_[i];
          if (rule.attribute == attribute && rule.path == container) Check(rule, path, value);
        });
      }
      if ((slot & kHasGlobs) != 0) {
        for (Rule* rule : indexes_[slot & kIndexMask].globs) {
          if (rule->MatchesPath(path) && rule->attribute == attribute) Check(*rule, path, value);
        }
      }
    });
    return true;
  }

  // A value that is gone has no state to recover from: its state is
  // forgotten, and a new value starts afresh.
  bool DeleteAttribute(const char* path, const char* name) override {
    for (auto& rule : rules_) {
      if (rule->raised.empty() || rule->attribute != name) continue;
      auto raised = rule->raised.find(std::string_view(path));
      if (raised != rule->raised.end()) rule->raised.erase(raised);
    }
    return true;
  }

  bool CreateContainer(const char*) override { return true; }

  bool DeleteContainer(const char* path) override {
    const size_t n = std::strlen(path);
    for (auto& rule : rules_) {
      for (auto it = rule->raised.begin(); it != rule->raised.end();) {
        const bool inside = it->compare(0, n, path) == 0 && (it->size() == n || (*it)[n] == '.' || n == 0);
        it = inside ? rule->raised.erase(it) : std::next(it);
      }
    }
    return true;
  }

 private:
  // The rules of one attribute name: whether any names its container
  // exactly (those are found through exact_), and those with a glob.
  struct Index {
    std::string attribute;
    bool has_exact = false;
    std::vector<Rule*> globs;
  };

  // A hash of the text, eight bytes at a time: the names and paths of
  // changes are short, and every change is hashed on the worker thread.
  static std::string_view Hashed(const char* text, uint64& hash) {
    const size_t n = std::strlen(text);
    const auto mix = [](uint64 x) {
      x *= 0xbf58476d1ce4e5b9ull;
      return x ^ (x >> 31);
    };
    uint64 h = 0x9e3779b97f4a7c15ull ^ n;
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
      uint64 word;
      std::memcpy(&word, text + i, 8);
      h = mix(h ^ word);
    }
    uint64 tail = 0;
    for (size_t k = 0; i + k < n; ++k) tail |= static_cast<uint64>(static_cast<unsigned char>(text[i + k])) << (8 * k);
    hash = mix(h ^ tail);
    return std::string_view(text, n);
  }
  static uint64 Hash(const std::string& text) {
    uint64 h = 0;
    Hashed(text.c_str(), h);
    return h;
  }
  static uint64 PairHash(uint64 attribute, uint64 container) {
    return attribute ^ (container + 0x9e3779b97f4a7c15ull + (attribute << 6) + (attribute >> 2));
  }

  // The index of an attribute, while the rules are read.
  Index& IndexFor(const std::string& attribute) {
    auto [it, added] = index_of_.emplace(attribute, static_cast<uint32>(indexes_.size()));
    if (added) indexes_.push_back(Index{attribute, false, {}});
    return indexes_[it->second];
  }

  // The value of a slot of names_: the index into indexes_ and what kinds of
  // rule the attribute has.
  static constexpr uint32 kHasExact = 1u << 31;
  static constexpr uint32 kHasGlobs = 1u << 30;
  static constexpr uint32 kIndexMask = kHasGlobs - 1;

  ~Monitor() override = default;

  // Compares the value of a container the rule matches with its limit.
  void Check(Rule& rule, const char* path, IKIVVariant* value) {
    double number = 0;
    if (!NumericValue(value, number)) return;
    auto raised = rule.raised.find(std::string_view(path));
    if (raised == rule.raised.end()) {
      if (!rule.Crossed(number)) return;
      rule.raised.emplace(path);
      Raise(rule, path, number, false);
    } else if (rule.Recovered(number)) {
      rule.raised.erase(raised);
      Raise(rule, path, number, true);
    }
  }

  void Raise(const Rule& rule, const char* path, double value, bool recovered) {
    bexSmartPointer<IKOVAAlert> alert;
    if (!context_.IsAttached() ||
        !kivCreateComponent("kovacore:alert", "IKOVAAlert", reinterpret_cast<void**>(&alert))) {
      return;
    }
    const std::string text = rule.Expand(path, value);
    alert->SetSeverity(recovered ? kovaAlertInfo : rule.severity);
    alert->SetOrigin(path);
    alert->SetText(recovered ? ("Recovered: " + text).c_str() : text.c_str());
    const auto now = std::chrono::system_clock::now().time_since_epoch();
    alert->SetTime(static_cast<uint64>(std::chrono::duration_cast<std::chrono::microseconds>(now).count()));
    alert->SetId(("threshold." + name_ + "." + std::to_string(++alerts_)).c_str());
    AddDetail(alert.get(), "monitor", name_.c_str());
    AddDetail(alert.get(), "rule", rule.name.c_str());
    AddDetail(alert.get(), "attribute", rule.attribute.c_str());
    AddDetail(alert.get(), "state", recovered ? "recovered" : "raised");
    AddNumber(alert.get(), "value", value);
    AddNumber(alert.get(), "limit", rule.limit);
    kivDebug(TraceCode(), "%s %s", recovered ? "recovered" : "raised", text.c_str());
    context_->RaiseAlert(alert.get());
  }

  static void AddDetail(IKOVAAlert* alert, const char* name, const char* text) {
    bexSmartPointer<IKIVVariant> v;
    if (!create_IKIVVariant(&v)) return;
    v->SetString(text, -1);
    alert->AddDetail(name, v.get());
  }
  static void AddNumber(IKOVAAlert* alert, const char* name, double number) {
    bexSmartPointer<IKIVVariant> v;
    if (!create_IKIVVariant(&v)) return;
    v->SetDouble(number);
    alert->AddDetail(name, v.get());
  }

  std::string name_;
  bexSmartPointer<IKOVAWriteContext> context_;
  std::vector<std::unique_ptr<Rule>> rules_;
  std::unordered_map<std::string, uint32> index_of_;  // only while initialising
  std::vector<Index> indexes_;  // not changed once initialised
  HashIndex names_;             // attribute name -> index into indexes_ and kinds of rule
  HashIndex exact_;             // (attribute, container) -> index into rules_
  uint64 alerts_ = 0;
};

}  // namespace

IKIVInterface* CreateMonitor() { return static_cast<IKOVAMonitor*>(new Monitor); }

}  // namespace threshold
