/*
 * Checks the event names, the registry and the start-up pass on tables built inside each test. A
 * TestTable owns its cells and names and points a TransitionTable at them; a test registers it,
 * may run init_tables and then reads the table or the registry back. The registry is shared by the
 * process and keeps plain pointers to these short-lived tables, so the fixture saves it before
 * each test and restores it afterwards. No machine runs here.
 */
#include "runtime/sm_table.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Stand-in member functions: the pass only stores and compares action
// pointers, it never calls them.
struct Probe {
  void a(sm::Event, void*) {}
  void b(sm::Event, void*) {}
};
// The cast only makes a distinct non-null value of the type the tables hold. Probe is no
// StateMachine, so calling through the result would be undefined.
sm::ActionFunc act_a() { return reinterpret_cast<sm::ActionFunc>(&Probe::a); }
sm::ActionFunc act_b() { return reinterpret_cast<sm::ActionFunc>(&Probe::b); }

TEST(SmEvent, NamesMatchValues) {
  struct Case {
    sm::Event e;
    uint32_t value;
    const char* name;
  };
  const Case cases[] = {
      {sm::all_children_done, 0, "all_children_done"},
      {sm::create, 16, "create"},
      {sm::destroy, 21, "destroy"},
      {sm::finised_exit_quiesce, 27, "finised_exit_quiesce"},
      {sm::sm_abort_timeout, 74, "sm_abort_timeout"},
      {sm::sm_warn_timeout, 75, "sm_warn_timeout"},
      {sm::state_watch_timeout, 76, "state_watch_timeout"},
      {sm::success, 79, "success"},
      {sm::writeback_complete, 91, "writeback_complete"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(uint32_t(c.e), c.value);
    EXPECT_STREQ(sm::event_names[c.value], c.name);
  }
  EXPECT_EQ(sm::num_events, 92u);
  // The names are sorted, which is how the values were assigned.
  for (uint32_t i = 1; i < sm::num_events; ++i)
    EXPECT_LT(strcmp(sm::event_names[i - 1], sm::event_names[i]), 0) << i;
  // 92 is one past the last event, writeback_complete at 91, so this is the first value without a
  // name.
  EXPECT_STREQ(sm::event_name(92), "unknown");
}

// A small table type built the way machine files build theirs.
struct TestTable {
  static constexpr uint32_t num_states = 4;  // start, end + two own states
  // 5 rows of 92 cells, 460 in all, since num_states is the highest index and row 0 exists too.
  std::vector<sm::Transition> cells = std::vector<sm::Transition>((num_states + 1) * sm::num_events);
  const char* names[num_states + 1] = {"T::invalid", "T::start", "T::end", "T::a", "T::b"};
  uint16_t watch[num_states + 1] = {0, 0, 0, 180, 0};
  // Holds pointers into this same object, set by the constructor; a copied TestTable would still
  // point at the arrays of the one it came from.
  sm::TransitionTable table;
  TestTable(uint32_t type, uint32_t warn, uint32_t abort) {
    table.num_states_ = num_states;
    table.transitions_ = cells.data();
    table.state_names_ = names;
    table.watch_states_ = watch;
    table.sm_warn_timeout_ = warn;
    table.sm_abort_timeout_ = abort;
    table.type_ = type;
  }
};

class SmTables : public ::testing::Test {
 protected:
  // Tests share the process-wide registry: put back what they replace.
  void SetUp() override { memcpy(saved_, sm::tables, sizeof saved_); }
  void TearDown() override { memcpy(sm::tables, saved_, sizeof saved_); }
  sm::SmNameTableInfo saved_[sm::max_tables];
};

TEST_F(SmTables, RegisterStoresByTypeAndLaterReplaces) {
  TestTable t1(200, 0, 0), t2(200, 0, 0);
  EXPECT_TRUE(sm::register_table("First", t1.table));
  EXPECT_EQ(sm::sm_tables_info()[200].table_, &t1.table);
  EXPECT_TRUE(sm::register_table("Second", t2.table));
  EXPECT_STREQ(sm::tables[200].name_, "Second");
  EXPECT_EQ(sm::tables[200].table_, &t2.table);
}

TEST_F(SmTables, ReserveHoldsAnEmptySlotOnly) {
  // Whichever static initialiser runs first, the machine's own table wins.
  TestTable own(203, 0, 0), placeholder(203, 0, 0);
  EXPECT_TRUE(sm::reserve_table("Own", placeholder.table));
  EXPECT_TRUE(sm::register_table("Own", own.table));
  EXPECT_EQ(sm::tables[203].table_, &own.table);
  // This is the other order: own is already in the slot, so the placeholder is refused and leaves
  // it untouched.
  EXPECT_FALSE(sm::reserve_table("Own", placeholder.table));
  EXPECT_EQ(sm::tables[203].table_, &own.table);
}

TEST_F(SmTables, StartupPassTimeouts) {
  struct Case {
    uint32_t table_warn, table_abort, cfg_warn, cfg_abort, want_warn, want_abort;
  };
  const Case cases[] = {
      {5, 600, 0, 0, 5, 600},      // no options: tables keep their own
      {5, 600, 0, 900, 5, 900},    // abort option applies to non-zero aborts
      {0, 0, 7, 900, 0, 0},        // tables without timeouts keep none
      {5, 1200, 7, 0, 7, 1200},
  };
  for (const auto& c : cases) {
    // Each round starts from the saved registry, without the entry that points at the previous
    // round's destroyed table.
    memcpy(sm::tables, saved_, sizeof saved_);
    TestTable t(201, c.table_warn, c.table_abort);
    sm::register_table("T", t.table);
    // In the last case warn 5 is non-zero and 7 is configured, so it becomes 7; abort keeps 1200
    // because a configured 0 means no override.
    sm::init_tables(c.cfg_warn, c.cfg_abort, act_b());
    EXPECT_EQ(t.table.sm_warn_timeout_, c.want_warn);
    EXPECT_EQ(t.table.sm_abort_timeout_, c.want_abort);
  }
}

TEST_F(SmTables, StartupPassFillsEveryEmptyCellIncludingLastRow) {
  TestTable t(202, 0, 0);
  sm::build_cells(t.table, {
                               {sm::start, sm::create, 3, act_a()},
                               {4, sm::success, 4, act_a(), true, true},  // explicit cell in the last row
                               {3, sm::any_event, 3, act_a()},
                           });
  sm::register_table("T", t.table);
  sm::init_tables(0, 0, act_b());
  for (uint32_t s = 0; s <= t.table.num_states_; ++s) {
    for (uint32_t e = 0; e < sm::num_events; ++e) {
      const sm::Transition& c = t.table.cell(s, e);
      ASSERT_TRUE(c.action_ != nullptr) << s << " " << e;
      bool explicit_cell = (s == sm::start && e == sm::create) || (s == 4 && e == sm::success) || s == 3;
      EXPECT_EQ(c.action_ == act_a(), explicit_cell) << s << " " << e;
      // init_tables sets the action alone, so a filled cell keeps next state 0 and both flags
      // false from the defaults.
      if (!explicit_cell) {
        EXPECT_EQ(c.state_, 0u);
        EXPECT_FALSE(c.internal_);
        EXPECT_FALSE(c.trace_);
      }
    }
  }
  EXPECT_TRUE(t.table.cell(4, sm::success).trace_);
  EXPECT_EQ(t.table.cell(4, sm::shutdown).action_, act_b());
  EXPECT_STREQ(t.table.state_name(4), "T::b");
}

}  // namespace
