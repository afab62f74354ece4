// The progress record of one call: phases' shares of one bar by their
// expected seconds, refined or skipped phases, the cap within a phase, and a
// new call after the end of the last.
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/progress.hpp"

namespace {

using zorlo::Progress;
using Reports = std::vector<std::pair<std::string, double>>;

struct Recorded {
  Reports reports;
  Progress progress{[this](const char* phase, double fraction) {
    reports.emplace_back(phase, fraction);
  }};

  void announce(std::vector<Progress::Phase> phases) {
    progress.expect([&] { return phases; });
  }
  void run(const char* phase) {
    progress.begin(phase, [] { return 1; });
    progress.end();
  }
};

struct Case {
  const char* name;
  std::vector<Progress::Phase> announced;
  std::vector<const char*> run;
  std::vector<double> ends;  // the fraction reported at each phase's end
};

class PhaseShares : public testing::TestWithParam<Case> {};

TEST_P(PhaseShares, EachPhaseEndsAtItsShareOfWhatWasLeft) {
  const Case& c = GetParam();
  Recorded r;
  r.announce(c.announced);
  for (const char* phase : c.run) r.run(phase);
  ASSERT_EQ(r.reports.size(), c.ends.size());
  for (std::size_t i = 0; i < c.ends.size(); ++i) {
    EXPECT_EQ(r.reports[i].first, c.run[i]) << i;
    EXPECT_NEAR(r.reports[i].second, c.ends[i], 1e-12) << c.run[i];
  }
  EXPECT_EQ(r.reports.back().second, 1.0);
}

INSTANTIATE_TEST_SUITE_P(
    Progress, PhaseShares,
    testing::Values(
        Case{"by_seconds", {{"P2M", 1}, {"M2L", 3}}, {"P2M", "M2L"}, {0.25, 1}},
        // A skipped phase's seconds go to the phases after it.
        Case{"skipped", {{"P2M", 1}, {"M2M", 1}, {"P2P", 2}}, {"P2M", "P2P"}, {0.25, 1}},
        // A phase not announced moves nothing.
        Case{"unannounced", {{"P2M", 1}, {"P2P", 1}}, {"P2M", "M2M", "P2P"}, {0.5, 0.5, 1}},
        // A call that announces nothing has one phase: the whole bar.
        Case{"nothing_announced", {}, {"exact"}, {1}},
        // The last phase shows the whole bar even when it was expected to cost nothing.
        Case{"free_last_phase", {{"P2M", 1}, {"P2P", 0}}, {"P2M", "P2P"}, {0.999, 1}}),
    [](const testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

TEST(Progress, RefinedEstimateMovesOnlyTheSharesToCome) {
  Recorded r;
  r.announce({{"P2M", 1}, {"M2L", 1}, {"P2P", 2}});
  r.run("P2M");  // 1/4
  r.progress.begin("M2L", [] { return 1; }, [] { return 6; });  // 3/4 * 6/8 more
  r.progress.end();
  r.run("P2P");
  ASSERT_EQ(r.reports.size(), 3u);
  EXPECT_NEAR(r.reports[0].second, 0.25, 1e-12);
  EXPECT_NEAR(r.reports[1].second, 0.25 + 0.75 * 6 / 8, 1e-12);
  EXPECT_EQ(r.reports[2].second, 1.0);
}

TEST(Progress, AnnouncedAgainTheRestSharesWhatIsLeft) {
  Recorded r;
  r.announce({{"tree", 1}, {"P2P", 3}});
  r.run("tree");  // 1/4
  r.announce({{"M2L", 1}, {"P2P", 1}});
  r.run("M2L");
  r.run("P2P");
  ASSERT_EQ(r.reports.size(), 3u);
  EXPECT_NEAR(r.reports[1].second, 0.25 + 0.75 / 2, 1e-12);
  EXPECT_EQ(r.reports[2].second, 1.0);
}

TEST(Progress, ANewCallAfterTheEndStartsAtZero) {
  Recorded r;
  for (int call = 0; call < 2; ++call) {
    r.announce({{"P2M", 1}, {"P2P", 1}});
    r.run("P2M");
    r.run("P2P");
  }
  const Reports expected{{"P2M", 0.5}, {"P2P", 1}, {"P2M", 0.5}, {"P2P", 1}};
  EXPECT_EQ(r.reports, expected);
}

TEST(Progress, WorkBeyondTheEstimateStopsShortOfThePhaseEnd) {
  Recorded r;
  r.announce({{"P2M", 1}, {"P2P", 1}});
  r.progress.begin("P2M", [] { return 10; });
  r.progress.add(1000);
  std::this_thread::sleep_for(Progress::kReportPeriod + std::chrono::milliseconds(10));
  r.progress.report_if_due();
  r.progress.end();
  ASSERT_EQ(r.reports.size(), 2u);
  EXPECT_NEAR(r.reports[0].second, 0.5 * Progress::kPhaseCap, 1e-12);
  EXPECT_NEAR(r.reports[1].second, 0.5, 1e-12);
}

TEST(Progress, WithoutCallbackNothingIsEstimated) {
  Progress progress(nullptr);
  bool asked = false;
  progress.expect([&] {
    asked = true;
    return std::vector<Progress::Phase>{};
  });
  progress.begin("P2M", [&] {
    asked = true;
    return 1;
  });
  progress.end();
  EXPECT_FALSE(asked);
  EXPECT_FALSE(progress.active());
}

}  // namespace
