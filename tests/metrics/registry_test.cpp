/*
 * Tests the registry from descriptor to finished reply: which names are usable, which collectors
 * Register takes, and how Gather sorts samples and reports bad ones. Most collectors here are
 * scripted, with a function that sends chosen samples when Gather runs. Descriptors are compared
 * when a collector registers, whereas samples are judged during the gather, and one bad sample
 * turns the whole reply into a 500. The last test compares a gather of thousands of random samples
 * with a simple reference sort.
 */
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <thread>
#include <tuple>

#include "fixture.hpp"

namespace metrics {
namespace {

using testing::G;
using testing::ScriptedCollector;
using testing::Sending;
using testing::Serve;

TEST(BuildFQName, JoinsNonEmptyParts) {
  // An empty part is dropped together with its underscore, so "quarvel_exporter", "" and "up" do
  // not produce a double one.
  EXPECT_EQ(BuildFQName("quarvel_exporter", "", "up"), "quarvel_exporter_up");
  EXPECT_EQ(BuildFQName("a", "b", "c"), "a_b_c");
  EXPECT_EQ(BuildFQName("", "", "c"), "c");
  EXPECT_EQ(BuildFQName("", "", ""), "");
}

TEST(NewDesc, FlagsUnusableNames) {
  // NewDesc returns a descriptor even for bad names and records the problem in `invalid`, where
  // empty text means usable. The refusal surfaces later, in Register or when a sample is made from
  // the descriptor.
  EXPECT_EQ(NewDesc("ok:name_1", "", {"a", "_b", "c9"})->invalid, "");
  EXPECT_EQ(NewDesc("1bad", "", {})->invalid, "\"1bad\" is not a valid metric name");
  EXPECT_EQ(NewDesc("", "", {})->invalid, "\"\" is not a valid metric name");
  EXPECT_EQ(NewDesc("m", "", {"a-b"})->invalid,
            "\"a-b\" is not a valid label name for metric \"m\"");
  EXPECT_EQ(NewDesc("m", "", {"__name__"})->invalid,
            "\"__name__\" is not a valid label name for metric \"m\"");
  EXPECT_EQ(NewDesc("m", "", {"a", "a"})->invalid, "duplicate label name \"a\" for metric \"m\"");
}

TEST(MustNewConstMetricDeathTest, AbortsOnProgrammingErrors) {
  const DescPtr desc = NewDesc("m", "h", {"a"});
  // EXPECT_DEATH runs the call in a child process and looks for the text in what that process
  // wrote to stderr, so the abort does not end the test run.
  EXPECT_DEATH(MustNewConstMetric(desc, 1, {}), "has 1 label names but got 0 label values");
  EXPECT_DEATH(MustNewConstMetric(desc, 1, {"\xff"}), "is not valid UTF-8");
  EXPECT_DEATH(MustNewConstMetric(NewDesc("bad name", "h", {}), 1, {}), "not a valid metric name");
}

// The collector announces these descriptors but sends no samples, so only the checks in Register
// matter.
std::shared_ptr<ScriptedCollector> Describing(std::vector<DescPtr> descs) {
  return std::make_shared<ScriptedCollector>([](MetricSink&) {}, std::move(descs));
}

TEST(Register, AcceptsConsistentDescriptors) {
  const DescPtr a = NewDesc("m_a", "help a", {"x", "y"});
  Registry registry;
  // Repeats, including an equal descriptor made apart and one with the label
  // names in another order, are harmless.
  EXPECT_EQ(registry.Register(Describing(
                {a, a, NewDesc("m_a", "help a", {"y", "x"}), NewDesc("m_b", "help b", {})})),
            std::nullopt);
  // Announcing nothing is allowed, and such a collector has its samples checked when it sends
  // them.
  EXPECT_EQ(registry.Register(Describing({})), std::nullopt);
}

TEST(Register, RefusesAndLeavesTheRegistryAsItWas) {
  struct RefusalCase {
    const char* name;
    // These are announced on top of "taken", which another collector in the same registry already
    // holds.
    std::vector<DescPtr> descs;
    const char* refusal;
  };
  const RefusalCase cases[] = {
      {"other help",
       {NewDesc("m", "one", {"x"}), NewDesc("m", "two", {"x"})},
       "metric \"m\" is described with help \"one\" and label names {x} but also with help "
       "\"two\" and label names {x}"},
      {"other label names",
       {NewDesc("m", "h", {"x"}), NewDesc("m", "h", {"x", "y"})},
       "metric \"m\" is described with help \"h\" and label names {x} but also with help \"h\" "
       "and label names {x, y}"},
      {"unusable name",
       {NewDesc("ok", "h", {}), NewDesc("m", "h", {"le-x"})},
       "\"le-x\" is not a valid label name for metric \"m\""},
      {"name of another collector",
       {NewDesc("taken", "h", {})},
       "metric \"taken\" is already registered by another collector"},
  };
  for (const RefusalCase& c : cases) {
    Registry registry;
    ASSERT_EQ(registry.Register(Describing({NewDesc("taken", "h", {})})), std::nullopt);
    // Counts the Collect calls of the refused collector. It has to stay 0 after a gather, which
    // proves that the registry did not keep the collector.
    std::atomic<int> collected = 0;
    auto refused = std::make_shared<ScriptedCollector>([&](MetricSink&) { ++collected; }, c.descs);
    const sys::MaybeError refusal = registry.Register(refused);
    ASSERT_TRUE(refusal) << c.name;
    EXPECT_EQ(refusal->text, c.refusal) << c.name;
    registry.Gather();
    EXPECT_EQ(collected, 0) << c.name;
    // The refused names did not stick: a consistent collector gets them.
    EXPECT_EQ(registry.Register(Describing({NewDesc("m", "h", {"x"})})), std::nullopt) << c.name;
  }

  Registry registry;
  auto collector = Describing({});
  ASSERT_EQ(registry.Register(collector), std::nullopt);
  // value_or turns an unexpected success into an error with empty text, so the comparison fails
  // cleanly instead of reading an empty optional. The collector announces no names, so it must be
  // recognised as the same object and not by a name clash.
  EXPECT_EQ(registry.Register(collector).value_or(sys::Error{}).text,
            "the collector is already registered");
  EXPECT_EQ(registry.Register(nullptr).value_or(sys::Error{}).text,
            "cannot register a missing collector");
}

TEST(Gather, AcceptsSamplesNeverAnnounced) {
  const DescPtr announced = NewDesc("m_a", "a", {});
  Registry registry;
  ASSERT_EQ(registry.Register(std::make_shared<ScriptedCollector>(
                [&](MetricSink& sink) {
                  // Both samples are sent, but only m_a was announced. m_b must arrive as a family
                  // of its own, without an error.
                  sink.Send(G(announced, 1));
                  sink.Send(G(NewDesc("m_b", "b", {"l"}), 2, {"v"}));
                },
                std::vector<DescPtr>{announced})),
            std::nullopt);
  const Gathered gathered = registry.Gather();
  EXPECT_TRUE(gathered.errors.empty());
  ASSERT_EQ(gathered.families.size(), 2u);
  EXPECT_EQ(gathered.families[1].name, "m_b");
}

TEST(Gather, LiveGaugeAndContextReachTheCollector) {
  Gauge up(NewDesc("ns_up", "Up.", {}));
  // The gauge is set inside Collect and still reads 0 after registration. The 1 in the reply
  // therefore shows that the collector runs during the request and that the sample carries the
  // value of that moment.
  auto collector = std::make_shared<ScriptedCollector>([&](MetricSink& sink) {
    up.Set(1);
    sink.Send(GaugeSample(up));
  });
  Registry registry;
  ASSERT_EQ(registry.Register(collector), std::nullopt);
  EXPECT_EQ(up.Value(), 0);
  // The timeout travels from the request through the gather into Collect, where the scripted
  // collector keeps a copy in lastContext.
  const HttpReply reply = ServeMetrics(registry, {.context = {.scrapeTimeoutSeconds = 4.5}});
  EXPECT_EQ(reply.body, "# HELP ns_up Up.\n# TYPE ns_up gauge\nns_up 1\n");
  EXPECT_EQ(collector->lastContext.scrapeTimeoutSeconds, 4.5);
}

const std::vector<std::pair<std::string, std::string>> kErrorHeaders = {
    {"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};

TEST(Gather, DuplicateFailsTheWholeReply) {
  // Label values follow the descriptor's order, so {"2", "1"} means b=2 and a=1, while the error
  // lists a first. The two clashing samples differ only in value, and the error names the later
  // one, 2. Nothing of the valid ns_other family is served.
  const DescPtr desc = NewDesc("ns_m", "h", {"b", "a"});
  const HttpReply reply =
      Serve({G(desc, 1, {"2", "1"}), G(NewDesc("ns_other", "o", {}), 3), G(desc, 2, {"2", "1"})},
            {.acceptEncoding = "gzip"});
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.headers, kErrorHeaders);  // never compressed
  EXPECT_EQ(reply.body,
            "An error has occurred while serving metrics:\n\n"
            "collected metric \"ns_m\" { label:<name:\"a\" value:\"1\" > label:<name:\"b\" "
            "value:\"2\" > gauge:<value:2 > } was collected before with the same name and label "
            "values\n");
}

TEST(Gather, SeveralFailuresInTheOrderTheyArose) {
  // The names are chosen so that sorting would put a_second before z_first, the reverse of their
  // arrival. Errors listed in family order would therefore fail the test.
  const DescPtr first = NewDesc("z_first", "h", {"k"});
  const DescPtr second = NewDesc("a_second", "h", {});
  const DescPtr otherHelp = NewDesc("z_first", "other", {"k"});
  // The first sample of a family fixes its help and kind. Here the first three samples are good,
  // and those with values 3, 4, 5 and 6 are each refused for the reason beside them, in that
  // order. A single failure is printed without the count line and the stars seen here.
  const HttpReply reply = Serve({
      G(first, 1, {"x"}), G(second, 1), G(first, 2, {"x\"q"}),
      G(first, 3, {"x"}),      // duplicate, arises first
      G(otherHelp, 4, {"y"}),  // wrong help
      G(second, 5),            // duplicate of a family sorted earlier
      MustNewConstMetric(first, ValueType::kCounter, 6, {"z"}),  // wrong kind
  });
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.body,
            "An error has occurred while serving metrics:\n\n"
            "4 error(s) occurred:\n"
            "* collected metric \"z_first\" { label:<name:\"k\" value:\"x\" > gauge:<value:3 > } "
            "was collected before with the same name and label values\n"
            "* collected metric z_first label:<name:\"k\" value:\"y\" > gauge:<value:4 >  has "
            "help \"other\" but should have \"h\"\n"
            "* collected metric \"a_second\" { gauge:<value:5 > } was collected before with the "
            "same name and label values\n"
            "* collected metric z_first label:<name:\"k\" value:\"z\" > counter:<value:6 >  "
            "should be a gauge\n");
}

TEST(Gather, SameValuesUnderOtherLabelNamesAreNoDuplicate) {
  const HttpReply reply =
      Serve({G(NewDesc("m", "h", {"a"}), 1, {"v"}), G(NewDesc("m", "h", {"b"}), 2, {"v"})});
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.body, "# HELP m h\n# TYPE m gauge\nm{a=\"v\"} 1\nm{b=\"v\"} 2\n");
}

TEST(Gather, NextGatherStartsClean) {
  const DescPtr desc = NewDesc("m", "h", {"k"});
  int round = 0;
  Registry registry;
  ASSERT_EQ(registry.Register(std::make_shared<ScriptedCollector>([&](MetricSink& sink) {
    sink.Send(G(desc, 1, {"a"}));
    // The first gather sees round 0 and sends "a" twice, which fails. The second sends "a" and "b"
    // and must succeed, so nothing remembered about seen samples may carry over from one gather to
    // the next.
    sink.Send(G(desc, 2, {round++ == 0 ? "a" : "b"}));
  })),
            std::nullopt);
  EXPECT_EQ(ServeMetrics(registry, {}).status, 500);
  const HttpReply second = ServeMetrics(registry, {});
  EXPECT_EQ(second.status, 200);
  EXPECT_EQ(second.body, "# HELP m h\n# TYPE m gauge\nm{k=\"a\"} 1\nm{k=\"b\"} 2\n");
}

TEST(Gather, CollectorsSendingFromManyThreads) {
  const DescPtr desc = NewDesc("m", "h", {"thread", "i"});
  auto sendFromThreads = [&](std::string prefix) {
    // Captures by copy, because `prefix` is a parameter that is gone by the time Gather calls this
    // function.
    return std::make_shared<ScriptedCollector>([=](MetricSink& sink) {
      // jthread joins in its destructor, so the vector's end waits for the senders and no Send can
      // happen after Collect has returned.
      std::vector<std::jthread> threads;
      for (int t = 0; t < 4; ++t) {
        // t is copied because the loop goes on changing it while the thread runs. The other
        // captures outlive the threads, which are joined before this function returns.
        threads.emplace_back([&, t] {
          for (int i = 0; i < 500; ++i) {
            sink.Send(G(desc, i, {prefix + std::to_string(t), std::to_string(i)}));
          }
        });
      }
    });
  };
  Registry registry;
  ASSERT_EQ(registry.Register(sendFromThreads("a")), std::nullopt);
  ASSERT_EQ(registry.Register(sendFromThreads("b")), std::nullopt);
  const Gathered gathered = registry.Gather();
  ASSERT_TRUE(gathered.errors.empty());
  ASSERT_EQ(gathered.families.size(), 1u);
  const MetricFamily& family = gathered.families[0];
  // Two collectors with four threads of 500 samples each make 4000.
  ASSERT_EQ(family.metrics.size(), 4000u);
  // Label values are indexed in the order of the sorted names, so index 0 is "i" and index 1 is
  // "thread". Comparing strictly below also proves that no series occurs twice.
  const auto key = [&](const Metric& m) {
    return std::pair(family.LabelValue(m, 0), family.LabelValue(m, 1));
  };
  for (std::size_t i = 1; i < family.metrics.size(); ++i) {
    EXPECT_LT(key(family.metrics[i - 1]), key(family.metrics[i]));
  }
}

// Many samples of one family from descriptors with different label names and
// counts, with values that share long prefixes, are empty or hold 00 and 01
// bytes, in random arrival order with repeats: the gather must agree with a
// plain sort of the label values, label by label in name order, and name the
// repeats in the order they arrived.
void ExpectOrderAndRepeatsOfAPlainSort(const std::vector<DescPtr>& descs) {
  // Strings with a zero byte get an explicit length so that they are not cut short. The long runs
  // of q make values that tie over 40 bytes, which a comparison of a short prefix alone could not
  // order.
  const std::vector<std::string> pieces = {"",
                                           "x",
                                           std::string(1, '\0'),
                                           "\x01",
                                           std::string("a\0b", 3),
                                           std::string(17, 'p'),
                                           std::string(40, 'q'),
                                           std::string(40, 'q') + "r",
                                           "z"};
  // The fixed seed gives the same sequence on each run, so a failure can be repeated.
  std::mt19937 random(7);
  const auto value = [&] {
    std::string v;
    // Joins zero to two pieces, so empty values are frequent and repeats are likely.
    for (int parts = static_cast<int>(random() % 3); parts > 0; --parts) {
      v += pieces[random() % pieces.size()];
    }
    return v;
  };

  // The reference record of one sample. `arrival` is also the value sent, which lets the test
  // recognise the exact sample in the gathered family and in an error text.
  struct Sent {
    std::vector<std::string> names;   // in byte order
    std::vector<std::string> values;  // in the order of `names`
    double arrival;
  };
  std::vector<Sample> samples;
  std::vector<Sent> sent;
  for (int i = 0; i < 6000; ++i) {
    const DescPtr& desc = descs[random() % descs.size()];
    std::vector<std::pair<std::string, std::string>> labels;
    std::vector<std::string> values;
    for (const std::string& name : desc->labelNames) {
      values.push_back(value());
      labels.emplace_back(name, values.back());
    }
    // Sorting by name removes the descriptor's own order: {b, a} with "z", "x" and {a, b} with
    // "x", "z" give the same record and count as repeats. The separate `values` vector keeps the
    // descriptor's order, which is the one G needs.
    std::sort(labels.begin(), labels.end());
    Sent s{{}, {}, static_cast<double>(i)};
    for (auto& [name, v] : labels) {
      s.names.push_back(name);
      s.values.push_back(v);
    }
    sent.push_back(std::move(s));
    samples.push_back(G(desc, i, std::move(values)));
  }

  // Values come before names, so samples with equal values but other label names stand side by
  // side without being repeats. The tie holds references into the record and is meant for
  // immediate comparison.
  const auto key = [](const Sent& s) { return std::tie(s.values, s.names); };
  std::vector<const Sent*> order;
  // The pointers refer to elements of `sent`, so it must not grow from here on.
  for (const Sent& s : sent) order.push_back(&s);
  // Stability matters: records with equal keys stay in arrival order, so the first to arrive is
  // kept and the later ones are the repeats.
  std::stable_sort(order.begin(), order.end(), [&](const Sent* a, const Sent* b) {
    // Fewer labels come first, whatever the values. This rule takes effect only when descriptors
    // with different label counts are mixed.
    if (a->values.size() != b->values.size()) return a->values.size() < b->values.size();
    return key(*a) < key(*b);
  });
  std::vector<const Sent*> kept;
  std::vector<double> repeats;
  for (const Sent* s : order) {
    // Equal records are neighbours after the sort, so a look at the last one kept is enough.
    if (!kept.empty() && key(*kept.back()) == key(*s)) {
      repeats.push_back(s->arrival);
    } else {
      kept.push_back(s);
    }
  }
  // They were collected in sorted order, while the registry reports errors in order of arrival.
  std::sort(repeats.begin(), repeats.end());
  // Guards the test itself: without repeats in the random data, that half of the comparison would
  // pass without checking anything.
  ASSERT_FALSE(repeats.empty());

  Registry registry;
  ASSERT_EQ(registry.Register(Sending(std::move(samples))), std::nullopt);
  const Gathered gathered = registry.Gather();
  ASSERT_EQ(gathered.errors.size(), repeats.size());
  for (std::size_t i = 0; i < repeats.size(); ++i) {
    // Arrival numbers stay below 6000, far from the size where an exponent would appear, so both
    // sides print plain digits. The doubled brace stands for a single one in the format string.
    EXPECT_NE(gathered.errors[i].find(
                  fmt::format(" gauge:<value:{} > }} was collected before", repeats[i])),
              std::string::npos)
        << gathered.errors[i];
  }
  ASSERT_EQ(gathered.families.size(), 1u);
  const MetricFamily& family = gathered.families[0];
  ASSERT_EQ(family.metrics.size(), kept.size());
  for (std::size_t i = 0; i < kept.size(); ++i) {
    const Metric& m = family.metrics[i];
    // Stops at the first wrong position, as one misplaced sample would otherwise make thousands of
    // later ones fail too.
    ASSERT_EQ(m.value, kept[i]->arrival) << "position " << i;
    ASSERT_EQ(m.layout->Count(), kept[i]->names.size());
    for (std::size_t l = 0; l < m.layout->Count(); ++l) {
      EXPECT_EQ(m.layout->Name(l), kept[i]->names[l]);
      EXPECT_EQ(family.LabelValue(m, l), kept[i]->values[l]);
    }
  }
}

TEST(Gather, OrdersAndFindsRepeatsLikeAPlainSort) {
  // The descriptors share one name and help, so their samples land in a single family. `ba` and
  // `ab` can repeat each other's samples, while `ac` shares values with them but differs in a
  // label name.
  const DescPtr ba = NewDesc("m", "h", {"b", "a"});
  const DescPtr ab = NewDesc("m", "h", {"a", "b"});  // the same names
  const DescPtr ac = NewDesc("m", "h", {"a", "c"});
  const DescPtr c = NewDesc("m", "h", {"c"});
  {
    SCOPED_TRACE("one label count");
    ExpectOrderAndRepeatsOfAPlainSort({ba, ab, ac});
  }
  {
    SCOPED_TRACE("two label counts");
    // Adding the descriptor with one label brings the label count into the order.
    ExpectOrderAndRepeatsOfAPlainSort({ba, ab, ac, c});
  }
}

}  // namespace
}  // namespace metrics
