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
      rules_.push_back(std::move(rule));
    }
    BuildIndex();
    if (rules_.empty()) kivDebug(TraceCode(), "WARNING: threshold monitor <%s> has no rules", name_.c_str());
    daemon->GetWriteContext(nullptr, &context_);
    return context_.IsAttached();
  }

  bool Activate() override { return true; }

  bool Shutdown() override {
    context_.Clear();
    return true;
  }

  // A change whose attribute name no rule names costs a hash of the name
  // and a look into a small table; one whose name has rules on exact paths
  // a hash of the path and a look into a second; a glob rule of the name a
  // compare of the pattern's literal start. A rule compares its own
  // attribute and path before it checks a value, so a hash shared by two
  // names costs a comparison, never a wrong alert.
  bool SetAttribute(const char* path, const char* name, IKIVVariant* value) override {
    if (!groups_.empty() && value != nullptr) Compare(path, name, value);
    return true;
  }

  // Kept out of SetAttribute, so that a monitor without rules costs its
  // caller no more than a call.
  __attribute__((noinline)) void Compare(const char* path, const char* name, IKIVVariant* value) {
    const std::string_view attribute(name);
    const uint64 hash = HashText(attribute.data(), attribute.size());
    const Group* group = nullptr;
    names_.FindIf(hash, [&](uint32 g) {
      if (groups_[g].hash != hash) return false;
      group = &groups_[g];
      return true;
    });
    if (group == nullptr) return;
    const std::string_view container(path);
    if (group->exact) {
      exact_.ForEach(HashPair(hash, HashText(container.data(), container.size())), [&](uint32 i) {
        Rule& rule = *rules_[i];
        if (rule.attribute == attribute && rule.path == container) Check(rule, path, value);
      });
    }
    for (uint32 i = group->globs_begin; i < group->globs_end; ++i) {
      const Glob& glob = globs_[i];
      // Most paths differ from a pattern before its first wildcard.
      if (container.size() < glob.literal_size ||
          !SameBytes(literals_.data() + glob.literal, container.data(), glob.literal_size)) {
        continue;
      }
      Rule& rule = *rules_[glob.rule];
      if (rule.MatchesPath(container) && rule.attribute == attribute) Check(rule, path, value);
    }
  }

  // A value that is gone has no state to recover from: its state is
  // forgotten, and a new value starts afresh.
  bool DeleteAttribute(const char* path, const char* name) override {
    if (raised_ == 0) return true;
    for (auto& rule : rules_) {
      if (rule->raised.empty() || rule->attribute != name) continue;
      auto raised = rule->raised.find(std::string_view(path));
      if (raised != rule->raised.end()) Forget(*rule, raised);
    }
    return true;
  }

  bool CreateContainer(const char*) override { return true; }

  bool DeleteContainer(const char* path) override {
    if (raised_ == 0) return true;
    const size_t n = std::strlen(path);
    for (auto& rule : rules_) {
      for (auto it = rule->raised.begin(); it != rule->raised.end();) {
        const bool inside = it->compare(0, n, path) == 0 && (it->size() == n || (*it)[n] == '.' || n == 0);
        it = inside ? Forget(*rule, it) : std::next(it);
      }
    }
    return true;
  }

 private:
  // The rules of one attribute name hash: whether any names its container
  // exactly (those are found through exact_), and its glob rules, the range
  // [globs_begin, globs_end) of globs_.
  struct Group {
    uint64 hash = 0;
    bool exact = false;
    uint32 globs_begin = 0;
    uint32 globs_end = 0;
  };

  // A glob rule and the literal start of its pattern, at `literal` in
  // literals_ (side by side, so a change's compares stay in a few lines).
  struct Glob {
    uint32 literal;
    uint32 literal_size;
    uint32 rule;
  };

  // Fills the tables from rules_, once every rule is read.
  void BuildIndex() {
    std::unordered_map<uint64, uint32> group_of;
    std::vector<std::vector<uint32>> globs;
    for (uint32 i = 0; i < rules_.size(); ++i) {
      const Rule& rule = *rules_[i];
      const uint64 hash = HashText(rule.attribute.data(), rule.attribute.size());
      auto [it, added] = group_of.emplace(hash, static_cast<uint32>(groups_.size()));
      if (added) {
        groups_.push_back(Group{hash, false, 0, 0});
        globs.emplace_back();
      }
      if (rule.glob) {
        globs[it->second].push_back(i);
      } else {
        groups_[it->second].exact = true;
        exact_.Insert(HashPair(hash, HashText(rule.path.data(), rule.path.size())), i);
      }
    }
    for (uint32 g = 0; g < groups_.size(); ++g) {
      groups_[g].globs_begin = static_cast<uint32>(globs_.size());
      for (uint32 i : globs[g]) {
        const Rule& rule = *rules_[i];
        globs_.push_back(Glob{static_cast<uint32>(literals_.size()), static_cast<uint32>(rule.literal), i});
        literals_.append(rule.path, 0, rule.literal);
      }
      groups_[g].globs_end = static_cast<uint32>(globs_.size());
      names_.Insert(groups_[g].hash, g);
    }
    exact_.BuildFilter();
  }

  StringSet::iterator Forget(Rule& rule, StringSet::iterator raised) {
    --raised_;
    return rule.raised.erase(raised);
  }

  ~Monitor() override = default;

  // Compares the value of a container the rule matches with its limit.
  void Check(Rule& rule, const char* path, IKIVVariant* value) {
    double number = 0;
    if (!NumericValue(value, number)) return;
    auto raised = rule.raised.find(std::string_view(path));
    if (raised == rule.raised.end()) {
      if (!rule.Crossed(number)) return;
      rule.raised.emplace(path);
      ++raised_;
      Raise(rule, path, number, false);
    } else if (rule.Recovered(number)) {
      Forget(rule, raised);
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
  // Not changed once initialised:
  std::vector<Group> groups_;
  std::vector<Glob> globs_;    // by group
  std::string literals_;
  HashIndex names_{4};         // attribute name -> index into groups_
  HashIndex exact_;            // (attribute, container) -> index into rules_, mostly missed
  uint64 raised_ = 0;          // containers raised over all rules
  uint64 alerts_ = 0;
};

}  // namespace

IKIVInterface* CreateMonitor() { return static_cast<IKOVAMonitor*>(new Monitor); }

}  // namespace threshold
