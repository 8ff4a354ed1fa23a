// Random edits of an awkwardly laid out file: after every commit a fresh open
// of the file must show exactly the tree the live nodes show.
#include <random>

#include "tests/config/config_fixture.h"

namespace {

// The tree below `node` as text, in the order the nodes list it.
std::string Dump(IKIVConfigNode* node, int depth = 0) {
  std::string out;
  const std::string indent(static_cast<size_t>(depth) * 2, ' ');
  kivStringArray values;
  node->GetValueNames(values);
  for (const kivString& key : values) {
    out += indent + key.c_str() + " = ";
    int64 i = 0;
    bool b = false;
    double d = 0;
    kivString s;
    kivStringArray list;
    // The order of the probes matters. GetDouble also accepts integers, so trying it first would
    // print 1 as 1.000000 and hide a change of type between integer and double.
    if (node->GetInt64(key.c_str(), i)) {
      out += std::to_string(i);
    } else if (node->GetBool(key.c_str(), b)) {
      out += b ? "true" : "false";
    } else if (node->GetDouble(key.c_str(), d)) {
      out += std::to_string(d);
    } else if (node->GetString(key.c_str(), s)) {
      out += std::string("'") + s.c_str() + "'";
    } else if (node->GetStringArray(key.c_str(), list)) {
      for (const kivString& item : list) out += std::string(item.c_str()) + ",";
    } else {
      // A value that no getter accepts, such as the integer array b in opts, shows as a question
      // mark, so its presence and place are compared but not its contents.
      out += "?";
    }
    out += "\n";
  }
  kivStringArray children;
  node->GetChildNames(children);
  for (const kivString& name : children) {
    out += indent + "[" + name.c_str() + "]\n";
    bexSmartPointer<IKIVConfigNode> child;
    if (node->GetChildNode(name.c_str(), &child)) out += Dump(*child, depth + 1);
  }
  return out;
}

// Every node below `node`, for picking one at random.
void Collect(IKIVConfigNode* node, std::vector<bexSmartPointer<IKIVConfigNode>>& out) {
  kivStringArray children;
  node->GetChildNames(children);
  for (const kivString& name : children) {
    // The slot is added first so that the getter can fill it in place; it is removed again if the
    // fetch fails, which keeps null nodes out of the list.
    out.emplace_back();
    if (!node->GetChildNode(name.c_str(), &out.back())) {
      out.pop_back();
      continue;
    }
    // The pointer is copied out before the recursion, which appends to the vector and may move its
    // elements. The reference held in the vector keeps the node itself alive.
    IKIVConfigNode* child = *out.back();
    Collect(child, out);
  }
}

TEST_F(ConfigTest, RandomEditsAlwaysReadBackAsTheLiveTree) {
  // The layout sets traps for an editor of the text: [fake] is string content and not a header,
  // targets has no header of its own, and its tables are split by an unrelated one.
  const std::string original =
      "# preamble\n"
      "top = 1\n"
      "\n"
      "[settings]  # s\n"
      "ip-port = 6707\n"
      "text = '''\n"
      "[fake]\n"
      "'''\n"
      "# about targets\n"
      "[targets.log]\n"
      "type = \"alertlog\"\n"
      "opts = { a = 1, b = [1, 2] }\n"
      "dotted.x = true\n"
      "[[targets.log.rules]]\n"
      "n = 1\n"
      "\n"
      "[ \"quoted key\" ]\n"
      "list = [\n"
      "  \"a\",  # one\n"
      "  \"b\",\n"
      "]\n"
      "[targets.mail]\n"
      "to = \"root\"\n";
  TraceCapture quiet("");  // type probing in Dump draws warnings
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    SCOPED_TRACE(seed);
    // The generator yields the same sequence for the same seed, so the seed and step in a failure
    // message are enough to replay it.
    std::mt19937 random(seed);
    bexSmartPointer<IKIVConfigNode> root;
    Load(original, root);
    for (int step = 0; step < 60; ++step) {
      // The list is rebuilt at every step, because the previous one may have created nodes or
      // deleted a whole subtree.
      std::vector<bexSmartPointer<IKIVConfigNode>> nodes;
      nodes.emplace_back();
      nodes.back().Attach(*root);
      Collect(*root, nodes);
      IKIVConfigNode* node = *nodes[random() % nodes.size()];
      // With just six names, n0 to n5, edits often hit an existing value or table. Results are
      // ignored below, since a refused edit must simply leave the tree and the file in agreement.
      const std::string name = "n" + std::to_string(random() % 6);
      kivStringArray keys;
      switch (random() % 7) {
        case 0: {
          bexSmartPointer<IKIVConfigNode> child;
          node->CreateChildNode(name.c_str(), &child);
          break;
        }
        case 1: {
          kivStringArray children;
          node->GetChildNames(children);
          // The count is checked first because a remainder by zero is undefined.
          if (children.GetCount() > 0) node->DeleteChildNode(children[random() % children.GetCount()].c_str());
          break;
        }
        case 2: node->SetInt64(name.c_str(), static_cast<int64>(random())); break;
        case 3: node->SetString(name.c_str(), random() % 2 ? "plain" : "with \"quotes\"\nand a newline"); break;
        case 4: node->SetBool(name.c_str(), random() % 2 == 0); break;
        case 5:
          node->GetValueNames(keys);
          if (keys.GetCount() > 0) node->DeleteValue(keys[random() % keys.GetCount()].c_str());
          break;
        case 6:
          node->GetValueNames(keys);
          // This overwrites an existing key, whatever its type, so original entries such as
          // ip-port or the multi-line text get replaced where they stand.
          if (keys.GetCount() > 0) node->SetDouble(keys[random() % keys.GetCount()].c_str(), 0.5);
          break;
      }
      // About one step in three commits, so several edits usually pile up before the file is
      // written and compared.
      if (random() % 3 != 0) continue;
      ASSERT_TRUE(root->Commit()) << "step " << step;
      bexSmartPointer<IKIVConfigNode> again;
      ASSERT_TRUE(kivOpenSystemConfigFile("kovad.conf", &again)) << ReadFile(Path());
      ASSERT_EQ(Dump(*again), Dump(*root)) << "step " << step << ", file:\n" << ReadFile(Path());
    }
  }
}

}  // namespace
