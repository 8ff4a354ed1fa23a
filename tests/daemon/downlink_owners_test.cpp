// downlink_owners on its own: configured roots stay their downlink's,
// the first writer claims a free node, others are refused until the owner
// releases it, a release frees only the releaser's nodes, and random claims
// and releases agree with a plain map.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>

#include "daemon/downlink_owners.h"

namespace {

kivStringArray Tops(std::initializer_list<const char*> tops) {
  kivStringArray out;
  for (const char* t : tops) out.Append(t);
  return out;
}

TEST(DownlinkOwners, ConfiguredRootsAreTheirDownlinksConnectedOrNot) {
  downlink_owners owners;
  owners.Reserve("@a", 0);
  owners.Reserve("@zone.x", 1);  // below one node: neither may claim it whole
  owners.Reserve("@zone.y", 2);
  struct Case {
    const char* top;
    uint32 key;
    uint32 record;
    bool granted;
    uint32 owner;
  };
  const Case cases[] = {
      {"@a", 5, 0, true, downlink_owners::kShared},  // its own root, by any of its sessions
      {"@a", 9, 0, true, downlink_owners::kShared},
      {"@a", 6, 1, false, 0},
      {"@zone", 7, 1, false, downlink_owners::kShared},
      {"@zone", 8, 2, false, downlink_owners::kShared},
  };
  for (const Case& c : cases) {
    for (const bool claim : {false, true}) {
      const downlink_owners::verdict v =
          claim ? owners.Claim(c.top, c.key, c.record) : owners.Check(c.top, c.key, c.record);
      EXPECT_EQ(v.granted, c.granted) << c.top << " " << c.key;
      EXPECT_FALSE(v.claimed) << c.top;
      if (!c.granted) {
        EXPECT_TRUE(v.reserved) << c.top;
        EXPECT_EQ(v.owner_record, c.owner) << c.top;
      }
    }
  }
  // No session can take a root away, nor free it.
  owners.Release(6, Tops({"@a", "@zone"}));
  EXPECT_FALSE(owners.Claim("@a", 6, 1).granted);
  EXPECT_EQ(owners.TEST_size(), 2u);
}

TEST(DownlinkOwners, TheFirstWriterOwnsANodeUntilItReleasesIt) {
  downlink_owners owners;
  downlink_owners::verdict v = owners.Claim("@web1", 1, 0);
  EXPECT_TRUE(v.granted);
  EXPECT_TRUE(v.claimed);
  v = owners.Claim("@web1", 1, 0);  // asked again: still its, not claimed twice
  EXPECT_TRUE(v.granted);
  EXPECT_FALSE(v.claimed);

  v = owners.Claim("@web1", 2, 1);
  EXPECT_FALSE(v.granted);
  EXPECT_FALSE(v.reserved);
  EXPECT_EQ(v.owner_record, 0u);
  EXPECT_FALSE(owners.Check("@web1", 2, 1).granted);  // nor may it delete there

  // A check leaves a free node free.
  EXPECT_TRUE(owners.Check("@free", 2, 1).granted);
  EXPECT_FALSE(owners.Check("@free", 2, 1).claimed);
  EXPECT_TRUE(owners.Claim("@free", 3, 2).claimed);

  // Only the owner's release frees, and only then does the generation move.
  const uint64 before = owners.generation();
  EXPECT_EQ(v.generation, before);
  owners.Release(2, Tops({"@web1", "@nothing"}));
  EXPECT_EQ(owners.generation(), before);
  EXPECT_FALSE(owners.Claim("@web1", 2, 1).granted);
  owners.Release(1, Tops({"@root-of-1", "@web1"}));
  EXPECT_NE(owners.generation(), before);

  v = owners.Claim("@web1", 2, 1);  // the next writer takes it
  EXPECT_TRUE(v.claimed);
  EXPECT_FALSE(owners.Claim("@web1", 1, 0).granted);
  EXPECT_TRUE(owners.Claim("@free", 3, 2).granted);
}

TEST(DownlinkOwners, RandomClaimsAndReleasesMatchAModel) {
  downlink_owners owners;
  owners.Reserve("@r0", 0);
  owners.Reserve("@r1", 1);
  std::map<std::string, uint32> model;  // top -> owning key (0: reserved)
  model["@r0"] = 0;
  model["@r1"] = 0;
  std::map<uint32, kivStringArray> claimed;  // key -> what it claimed
  std::mt19937 random(19);
  uint32 next_key = 1;
  std::map<uint32, uint32> live;  // key -> record
  for (int step = 0; step < 20000; ++step) {
    if (live.size() < 4 || random() % 50 == 0) {
      const uint32 record = static_cast<uint32>(random() % 3);
      live[next_key++] = record;
    }
    auto session = live.begin();
    std::advance(session, random() % live.size());
    const uint32 key = session->first;
    const uint32 record = session->second;
    if (random() % 200 == 0) {
      const uint64 before = owners.generation();
      owners.Release(key, claimed[key]);
      bool freed = false;
      for (auto it = model.begin(); it != model.end();) {
        if (it->second == key) {
          it = model.erase(it);
          freed = true;
        } else {
          ++it;
        }
      }
      EXPECT_EQ(owners.generation() != before, freed);
      claimed.erase(key);
      live.erase(session);
      continue;
    }
    const std::string top = "@n" + std::to_string(random() % 64);
    const bool claim = random() % 4 != 0;
    const downlink_owners::verdict v = claim ? owners.Claim(top, key, record) : owners.Check(top, key, record);
    const auto found = model.find(top);
    const bool expected = found == model.end() || found->second == key;
    ASSERT_EQ(v.granted, expected) << "step " << step << " " << top;
    ASSERT_EQ(v.claimed, claim && found == model.end()) << "step " << step;
    if (v.claimed) {
      model[top] = key;
      claimed[key].Append(top.c_str());
    }
  }
  EXPECT_EQ(owners.TEST_size(), model.size());
}

}  // namespace
