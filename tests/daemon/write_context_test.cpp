// Write contexts: how each operation composes its full path, the typed
// setters, child contexts, and the reference a context keeps on the daemon.
#include "daemon/write_context.h"
#include "tests/daemon/daemon_fixture.h"

namespace {

// Takes the next queued item off the daemon's queue without running it.
kovad::__entry Take(kovad* daemon) {
  kovad::__entry item;
  daemon->TEST_fifo().Remove(item);
  return item;
}

TEST_F(DaemonTest, ContextPathRules) {
  enum Op { kSet, kUnset, kMkdir, kRmdir };
  struct Case {
    const char* base;
    Op op;
    const char* path;
    const char* full;
  };
  const Case cases[] = {
      {"", kSet, "a.b", "a.b"},
      {nullptr, kSet, "a", "a"},
      {"sys", kSet, "cpu", "sys.cpu"},
      {"sys", kSet, "", "sys"},
      {"sys", kSet, nullptr, "sys"},
      {"sys", kUnset, nullptr, "sys"},
      {"sys", kMkdir, "cpu", "sys.cpu"},
      {"sys", kMkdir, "", "sys."},
      {"sys", kRmdir, nullptr, "sys."},
      {"", kMkdir, "cpu", "cpu"},
      {"", kMkdir, "", ""},
      {"sys", kSet, "..odd.", "sys...odd."},  // passed on as written
  };
  for (const Case& c : cases) {
    bexSmartPointer<IKOVAWriteContext> context;
    daemon_->GetWriteContext(c.base, &context);
    switch (c.op) {
      case kSet:
        context->set_Bool(c.path, "up", true);
        break;
      case kUnset:
        context->DeleteAttribute(c.path, "up");
        break;
      case kMkdir:
        context->CreateContainer(c.path);
        break;
      case kRmdir:
        context->DeleteContainer(c.path);
        break;
    }
    kovad::__entry item = Take(daemon_);
    EXPECT_STREQ(item.path, c.full) << (c.base ? c.base : "(null)") << " + " << (c.path ? c.path : "(null)");
  }
}

TEST_F(DaemonTest, TypedSettersStoreExactValues) {
  bexSmartPointer<IKOVAWriteContext> context;
  daemon_->GetWriteContext("t", &context);
  context->set_Unsigned("", "u", UINT64_MAX);
  context->set_Integer("", "i", -5);
  context->set_Bool("", "b", false);
  context->set_String("", "s", "text");
  context->set_StringMsg("", "m", "hello", 17);
  context->set_StringPackMsg("", "pm", "packed", 18);
  bexSmartPointer<IKIVStringPack> pack;
  create_IKIVStringPack(&pack);
  pack->Append("x");
  pack->Append("y");
  context->set_StringPack("", "p", pack.get());

  struct Expect {
    const char* name;
    kivVariantType type;
  };
  for (Expect e : {Expect{"u", kivVariantUnsigned}, Expect{"i", kivVariantInteger}, Expect{"b", kivVariantBool},
                   Expect{"s", kivVariantString}, Expect{"m", kivVariantStringMsg},
                   Expect{"pm", kivVariantStringPackMsg}, Expect{"p", kivVariantStringPack}}) {
    kovad::__entry item = Take(daemon_);
    EXPECT_STREQ(item.path, "t");
    EXPECT_STREQ(item.name, e.name);
    ASSERT_TRUE(item.value.IsAttached());
    EXPECT_EQ(item.value->GetType(), e.type) << e.name;
    if (e.type == kivVariantUnsigned) {
      uint64 u = 0;
      EXPECT_TRUE(item.value->GetUnsigned(u));
      EXPECT_EQ(u, UINT64_MAX);
    }
    if (e.type == kivVariantInteger) {
      int64 i = 0;
      EXPECT_TRUE(item.value->GetInteger(i));
      EXPECT_EQ(i, -5);
    }
    if (e.type == kivVariantStringMsg) {
      uint32 message = 0;
      EXPECT_TRUE(item.value->GetMessage(message));
      EXPECT_EQ(message, 17u);
    }
  }
}

TEST_F(DaemonTest, ChildContextsNestAndOutliveTheirParent) {
  bexSmartPointer<IKOVAWriteContext> child;
  {
    bexSmartPointer<IKOVAWriteContext> root;
    daemon_->GetWriteContext("sys", &root);
    bexSmartPointer<IKOVAWriteContext> a;
    root->GetChildContext("a", &a);
    a->GetChildContext("b", &child);
  }
  child->set_Integer("", "n", 1);
  EXPECT_STREQ(Take(daemon_).path, "sys.a.b");
  child->CreateContainer("c");
  EXPECT_STREQ(Take(daemon_).path, "sys.a.b.c");
}

TEST_F(DaemonTest, AlertThroughAnyContextPassesUnchanged) {
  bexSmartPointer<IKOVAAlert> alert;
  ASSERT_TRUE(kivCreateComponent("kovacore:alert", "IKOVAAlert", reinterpret_cast<void**>(&alert)));
  bexSmartPointer<IKOVAWriteContext> context;
  daemon_->GetWriteContext("deep.path", &context);
  context->RaiseAlert(alert.get());
  kovad::__entry item = Take(daemon_);
  EXPECT_EQ(item.alert.get(), alert.get());
  EXPECT_TRUE(item.path.IsEmpty());
}

TEST_F(DaemonTest, ContextKeepsTheDaemonAlive) {
  const uint64 live = kivComponent::LiveCount();
  bexSmartPointer<IKOVAWriteContext> context;
  daemon_->GetWriteContext("x", &context);
  daemon_->Shutdown(sink_.get());
  shut_down_ = true;
  daemon_->Release();  // the host's reference
  daemon_ = nullptr;
  EXPECT_EQ(kivComponent::LiveCount(), live + 1);  // daemon and context live on
  context->set_Bool("", "late", true);  // queued; never applied
  context.Release();
  EXPECT_EQ(kivComponent::LiveCount(), live - 1);
}

}  // namespace
