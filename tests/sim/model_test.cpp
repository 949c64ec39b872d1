// The cluster model's replies: shape, label uniqueness at any size, internal
// consistency and determinism.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>

#include "cluster_model.hpp"
#include "shape_check.hpp"

namespace {

using sim::ClusterModel;
using sim::ClusterShape;
using sim::OperationId;

// Renders one reply, parses it and hands back its "data" member alone. The result is returned by
// value because the parsed document is a temporary that ends with the statement. A missing "data"
// key throws and so fails the calling test.
boost::json::value Data(const ClusterModel& model, OperationId op, std::uint64_t tick = 0,
                        const sim::ReplyStyle& style = {}) {
  return boost::json::parse(model.Render(op, tick, style)).as_object().at("data");
}

// The name becomes the suffix of the generated test's name, so each case needs a different one
// made of letters, digits and underscores, as GoogleTest demands.
struct ShapeCase {
  const char* name;
  ClusterShape shape;
};

class ModelShapes : public testing::TestWithParam<ShapeCase> {};

// Every operation's reply has the exact record shape and no two list elements
// share their labels, also where links outnumber the distinct
// queue-to-queue pairs and in the large cluster the benchmarks use.
TEST_P(ModelShapes, RepliesHaveTheirRecordsAndDistinctLabels) {
  const ClusterModel model(GetParam().shape);
  for (const sim::Operation& op : sim::Operations()) {
    // Two ticks, so the shape has to hold for the first reply as well as for one whose values have
    // moved on.
    for (std::uint64_t tick : {0u, 7u}) {
      SCOPED_TRACE(std::string(op.path) + " tick " + std::to_string(tick));
      const std::string body = model.Render(op.id, tick);
      // CheckReply returns an empty string for a good reply and a description otherwise, so a
      // failure prints its own reason.
      EXPECT_EQ(simtest::CheckReply(simtest::ShapeOf(op.path), body), "");
    }
  }
}

// The numbers are brokers, queues, links, nodes and variant, then optionally the cluster number.
// With two queues there are at most four ordered queue pairs, so 100 links can only stay distinct
// through their other labels, such as type or destination port.
INSTANTIATE_TEST_SUITE_P(
    Shapes, ModelShapes,
    testing::Values(ShapeCase{"defaults", {}},
                    ShapeCase{"one_queue_one_broker_many_links", {1, 1, 50, 1, 3}},
                    ShapeCase{"links_beyond_queue_pairs", {2, 3, 100, 2, 9}},
                    ShapeCase{"empty_cluster", {0, 0, 0, 0, 1}},
                    ShapeCase{"later_cluster", {3, 4, 10, 2, 5, 12}},
                    ShapeCase{"large", {1000, 20, 100'000, 1000, 1}}),
    [](const testing::TestParamInfo<ShapeCase>& info) { return std::string(info.param.name); });

TEST(ClusterModel, ListsHaveOneElementPerMemberAndCountsAgree) {
  const ClusterModel model(ClusterShape{5, 7, 40, 4, 11});
  EXPECT_EQ(Data(model, OperationId::kClusterLookup).as_array().size(), 5u);
  EXPECT_EQ(Data(model, OperationId::kBrokerLookup).as_array().size(), 5u);
  EXPECT_EQ(Data(model, OperationId::kBrokerMonitor).as_array().size(), 5u);
  EXPECT_EQ(Data(model, OperationId::kMessageCount).as_array().size(), 5u);
  EXPECT_EQ(Data(model, OperationId::kLinkLookup).as_array().size(), 40u);
  EXPECT_EQ(Data(model, OperationId::kResourceMonitor).as_array().size(), 4u);
  // The queue count comes as a list too, but its total sits inside the first element instead of
  // being the list's length.
  EXPECT_EQ(Data(model, OperationId::kQueueCount).as_array().at(0).at("queueTotalCount").as_int64(),
            7);

  // How many brokers are up depends on the variant, so the number is counted from the lookup list
  // (condition 1 means alive) instead of being written down here.
  std::int64_t alive = 0;
  const boost::json::value lookups = Data(model, OperationId::kClusterLookup);
  for (const auto& b : lookups.as_array()) {
    alive += b.at("condition").as_int64() == 1 ? 1 : 0;
  }
  // The replies must agree with each other at the same tick. If the lookup shows four of the five
  // brokers alive, this count has to be 4 and the offline count below 1.
  EXPECT_EQ(Data(model, OperationId::kClusterCount).at("aliveBroker").as_int64(), alive);
  const boost::json::value brokers = Data(model, OperationId::kBrokerCount);
  EXPECT_EQ(brokers.at("registerCount").as_int64(), 5);
  EXPECT_EQ(brokers.at("offlineCount").as_int64(), 5 - alive);

  const boost::json::value links = Data(model, OperationId::kLinkCount);
  EXPECT_EQ(links.at("linkTotalCount").as_int64(), 40);
  // Tallies the links by queueType, which serves as the index: 1 is compared with the send count,
  // 2 with the local count and 3 with the route count.
  std::int64_t byType[4] = {};
  const boost::json::value linkList = Data(model, OperationId::kLinkLookup);
  for (const auto& l : linkList.as_array()) {
    byType[l.at("queueType").as_int64()]++;
  }
  EXPECT_EQ(links.at("sendLinkCount").as_int64(), byType[1]);
  EXPECT_EQ(links.at("localLinkCount").as_int64(), byType[2]);
  EXPECT_EQ(links.at("routeLinkCount").as_int64(), byType[3]);
}

// Each side builds a new model, so equal bytes can't come from state kept between two renders. For
// the other variant only the link list is required to differ.
TEST(ClusterModel, SameSeedSameBytesOtherSeedOtherCluster) {
  const ClusterShape a{4, 6, 30, 3, 1};
  ClusterShape b = a;
  b.variant = 2;
  for (const sim::Operation& op : sim::Operations()) {
    EXPECT_EQ(ClusterModel(a).Render(op.id, 5), ClusterModel(a).Render(op.id, 5)) << op.path;
  }
  EXPECT_NE(ClusterModel(a).Render(OperationId::kLinkLookup, 0),
            ClusterModel(b).Render(OperationId::kLinkLookup, 0));
}

// Every cluster but the first tags each broker, queue and node name and its
// own name with its number, and differs in nothing else.
TEST(ClusterModel, LaterClustersTagTheirNamesAndNothingElse) {
  // The cluster number is left at its default here, which yields the untagged names.
  const ClusterShape first{3, 4, 12, 2, 5};
  ClusterShape seventh = first;
  seventh.cluster = 7;
  const ClusterModel plain(first);
  const ClusterModel tagged(seventh);
  // Reads one string from a reply. The index counts only for list replies and is ignored when the
  // data is a single object, as for the settings. The text is copied out because the record refers
  // into a local value.
  auto name = [](const ClusterModel& model, OperationId op, std::size_t index,
                 std::string_view key) -> std::string {
    const boost::json::value data = Data(model, op);
    const boost::json::value& record = data.is_array() ? data.as_array().at(index) : data;
    return std::string(record.as_object().at(key).as_string());
  };
  EXPECT_EQ(name(plain, OperationId::kSettingRead, 0, "clusterName"), "quarvel-sim");
  EXPECT_EQ(name(tagged, OperationId::kSettingRead, 0, "clusterName"), "quarvel-sim-7");
  EXPECT_EQ(name(tagged, OperationId::kBrokerMonitor, 0, "brokerName"), "c7-broker-1");
  EXPECT_EQ(name(tagged, OperationId::kClusterLookup, 2, "brokerName"), "c7-broker-3");
  EXPECT_EQ(name(tagged, OperationId::kMessageCount, 1, "brokerName"), "c7-broker-2");
  EXPECT_EQ(name(tagged, OperationId::kLinkLookup, 0, "queueName"), "c7-queue-1");
  // Only the prefix is checked, as the model picks which queue a link leads to.
  EXPECT_TRUE(name(tagged, OperationId::kLinkLookup, 0, "destQueueName").starts_with("c7-queue-"));
  EXPECT_EQ(name(tagged, OperationId::kResourceMonitor, 1, "nodeName"), "c7-node-2");
  // Takes the tags out of each tagged reply again and expects exactly the first cluster's bytes,
  // which shows that nothing but the names changed.
  for (const sim::Operation& op : sim::Operations()) {
    std::string untagged = tagged.Render(op.id, 3);
    // The opening quote ties the tag to the start of a JSON string, so "c7-node-2" becomes
    // "node-2". The cluster's own name carries its number at the end and needs a pattern of its
    // own.
    for (const std::string_view from : {"\"c7-", "quarvel-sim-7"}) {
      const std::string to = from == "quarvel-sim-7" ? "quarvel-sim" : "\"";
      // The search goes on behind the inserted text, so a replacement is never scanned a second
      // time.
      for (std::size_t at = untagged.find(from); at != std::string::npos;
           at = untagged.find(from, at + to.size())) {
        untagged.replace(at, from.size(), to);
      }
    }
    EXPECT_EQ(untagged, plain.Render(op.id, 3)) << op.path;
  }
}

// Later requests move counts and flows but never a label.
TEST(ClusterModel, ValuesDriftLabelsStay) {
  const ClusterModel model(ClusterShape{3, 5, 20, 3, 4});
  for (const sim::Operation& op : sim::Operations()) {
    const simtest::OperationShape& shape = simtest::ShapeOf(op.path);
    // Operations without labels have nothing to compare. This also keeps the single-object replies
    // away from as_array below, since the shapes with labels are all lists.
    if (shape.labels.empty()) continue;
    const auto first = Data(model, op.id, 1).as_array();
    const auto later = Data(model, op.id, 2).as_array();
    // Must stop the test on a mismatch, because the loop indexes both lists with the size of the
    // first.
    ASSERT_EQ(first.size(), later.size()) << op.path;
    for (std::size_t i = 0; i < first.size(); ++i) {
      // For links the key includes the result code and message, so those may not drift either.
      EXPECT_EQ(simtest::LabelKey(shape, first[i]), simtest::LabelKey(shape, later[i])) << op.path;
    }
  }
  // One step might happen to render the same text, so ticks 2 to 5 are tried against tick 1 until
  // one differs.
  bool moved = false;
  for (std::uint64_t tick = 2; tick < 6 && !moved; ++tick) {
    moved =
        model.Render(OperationId::kLinkLookup, 1) != model.Render(OperationId::kLinkLookup, tick);
  }
  EXPECT_TRUE(moved);
}

TEST(ClusterModel, DuplicateStyleRepeatsEveryElement) {
  const ClusterModel model(ClusterShape{3, 4, 9, 2, 1});
  for (OperationId op : {OperationId::kLinkLookup, OperationId::kClusterLookup,
                         OperationId::kResourceMonitor, OperationId::kQueueCount}) {
    const auto plain = Data(model, op).as_array();
    const auto doubled = Data(model, op, 0, {.duplicate = true}).as_array();
    ASSERT_EQ(doubled.size(), 2 * plain.size());
    // The copies stand next to each other: element 3 of the nine links must appear at positions 6
    // and 7 of the eighteen.
    for (std::size_t i = 0; i < plain.size(); ++i) {
      EXPECT_EQ(doubled[2 * i], plain[i]);
      EXPECT_EQ(doubled[2 * i + 1], plain[i]);
    }
  }
}

TEST(ClusterModel, OtherMsgIsEscapedIntoTheEnvelope) {
  const ClusterModel model(ClusterShape{});
  // A quote, a backslash, a newline and a control byte: characters JSON allows inside a string
  // only when escaped.
  const std::string msg = "say \"no\"\\\n\x01";
  const auto reply =
      boost::json::parse(model.Render(OperationId::kClusterMonitor, 0, {.msg = msg}));
  // Comparing after parsing proves the round trip, whichever escape form the model writes.
  EXPECT_EQ(reply.at("msg").as_string(), msg);
  EXPECT_EQ(reply.at("data").at("state").as_int64(), 1);
}

TEST(ClusterModel, LicenceExpiryIsFixedAndKeysAreExact) {
  EXPECT_EQ(ClusterModel::LicenceExpiry(), "2027-03-22 00:00:00");
  // Searches the raw text, which pins the spelling, the letter case and the missing space after
  // the colon. threadPoolNum and threadPollNum are two separate keys and both must be there.
  const std::string settings = ClusterModel(ClusterShape{}).Render(OperationId::kSettingRead, 0);
  EXPECT_NE(settings.find(R"("MsgMaxSize":)"), std::string::npos);
  EXPECT_NE(settings.find(R"("threadPoolNum":)"), std::string::npos);
  EXPECT_NE(settings.find(R"("threadPollNum":)"), std::string::npos);
  const std::string links = ClusterModel(ClusterShape{}).Render(OperationId::kLinkLookup, 0);
  // The port has to be a quoted string here, unlike the integer port of the broker lookups.
  EXPECT_NE(links.find(R"("destPort":"9601")"), std::string::npos);
}

// The needle is the option the error text must name. Links need both a broker and a queue, so 30
// links without brokers fail, and so does a single link without queues, while a cluster with no
// links may be entirely empty.
TEST(ValidateShape, RejectsCountsOutOfRangeAndLinksWithoutEnds) {
  struct Case {
    ClusterShape shape;
    const char* needle;
  };
  for (const Case& c :
       {Case{{-1, 20, 30, 3, 1}, "--brokers"}, Case{{3, 20, 2'000'001, 3, 1}, "--links"},
        Case{{3, 20, 30, -5, 1}, "--nodes"}, Case{{0, 20, 30, 3, 1}, "--links needs"},
        Case{{3, 0, 1, 3, 1}, "--links needs"}}) {
    const auto result = sim::ValidateShape(c.shape);
    ASSERT_FALSE(result.Ok());
    EXPECT_NE(result.Error().text.find(c.needle), std::string::npos) << result.Error().text;
  }
  EXPECT_TRUE(sim::ValidateShape(ClusterShape{1000, 20, 100'000, 1000, 1}).Ok());
  EXPECT_TRUE(sim::ValidateShape(ClusterShape{0, 0, 0, 0, 1}).Ok());
}

}  // namespace
