#include "main/answer_budget.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace tolvek::main {
namespace {

struct queued {
  // The strong reference that the test keeps; resetting it lets the waiter vanish while its entry
  // is still queued.
  std::shared_ptr<answer_budget::waiter> waiter;
  bool granted = false;
};

/// A waiter for `bytes` on `io`, noting its grant in `q`.
std::shared_ptr<answer_budget::waiter> waiter_for(boost::asio::io_context& io, std::size_t bytes, queued& q) {
  auto w = std::make_shared<answer_budget::waiter>();
  w->bytes = bytes;
  w->executor = io.get_executor();
  w->granted = [&q] { q.granted = true; };
  q.waiter = w;
  return w;
}

TEST(AnswerBudget, TakesWhatFitsAndOneAnswerLargerThanAllWhenNothingIsHeld) {
  struct take_case {
    const char* what;
    std::size_t held;
    std::size_t wanted;
    bool taken;
  };
  const take_case cases[] = {
      {"within", 40, 60, true},
      {"exactly to the limit", 100, 0, true},
      {"one past the limit", 41, 60, false},
      {"larger than the budget, nothing held", 0, 500, true},
      {"larger than the budget, something held", 1, 500, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    answer_budget budget(100);
    // force_take sets the starting level; with 41 held, a take of 60 would make 101, so it is
    // refused and must leave 41 in use.
    budget.force_take(c.held);
    EXPECT_EQ(budget.try_take(c.wanted), c.taken);
    EXPECT_EQ(budget.in_use(), c.held + (c.taken ? c.wanted : 0));
  }
}

TEST(AnswerBudget, RoomGoesToTheWaitersInTurnAndNoneIsOvertaken) {
  boost::asio::io_context io;
  answer_budget budget(100);
  ASSERT_TRUE(budget.try_take(90));
  queued first;
  queued second;
  budget.wait(waiter_for(io, 60, first));
  budget.wait(waiter_for(io, 10, second));
  // Ten bytes are free, enough for the second, but the first waits before it.
  EXPECT_FALSE(budget.try_take(10));
  io.poll();
  EXPECT_FALSE(first.granted || second.granted);

  budget.give_back(50);  // 40 held: the first fits, the second no longer
  // A poll that runs out of work stops the io_context, and a stopped one runs nothing until
  // restart().
  io.restart();
  io.poll();
  EXPECT_TRUE(first.granted);
  EXPECT_FALSE(second.granted);
  EXPECT_EQ(budget.in_use(), 100u);

  budget.give_back(40);  // the second's turn
  io.restart();
  io.poll();
  EXPECT_TRUE(second.granted);
  EXPECT_EQ(budget.in_use(), 70u);
}

TEST(AnswerBudget, AWithdrawnOrVanishedWaiterHoldsNothing) {
  boost::asio::io_context io;
  answer_budget budget(100);
  ASSERT_TRUE(budget.try_take(100));
  queued withdrawn;
  queued vanished;
  queued last;
  budget.wait(waiter_for(io, 50, withdrawn));
  budget.wait(waiter_for(io, 50, vanished));
  budget.wait(waiter_for(io, 50, last));
  EXPECT_TRUE(budget.withdraw(*withdrawn.waiter));
  vanished.waiter.reset();

  // The two skipped waiters wanted 50 each: charging either beside `last` would leave 100 in use,
  // not 50.
  budget.give_back(100);
  io.restart();
  io.poll();
  EXPECT_FALSE(withdrawn.granted);
  EXPECT_TRUE(last.granted);
  EXPECT_EQ(budget.in_use(), 50u);
  // Granted already: too late to withdraw.
  EXPECT_FALSE(budget.withdraw(*last.waiter));
}

TEST(AnswerBudget, RoomGrantedToAWaiterGoneOnItsWayComesBack) {
  boost::asio::io_context io;
  answer_budget budget(100);
  ASSERT_TRUE(budget.try_take(100));
  queued gone;
  budget.wait(waiter_for(io, 70, gone));
  budget.give_back(100);  // granted and posted
  EXPECT_EQ(budget.in_use(), 70u);
  gone.waiter.reset();  // its connection closed before the grant ran
  io.restart();
  // The posted grant finds its waiter gone, so the 70 bytes return and the full 100 can be taken
  // again.
  io.poll();
  EXPECT_FALSE(gone.granted);
  EXPECT_EQ(budget.in_use(), 0u);
  EXPECT_TRUE(budget.try_take(100));
}

/// An answer that holds `bytes` of `budget`, its reader's last byte `idle`
/// ago; asked to give way, it notes it, and goes (room back) when `goes`.
struct listed {
  std::shared_ptr<answer_budget::holder> holder = std::make_shared<answer_budget::holder>();
  int asked = 0;
  bool goes = true;

  void enlist(answer_budget& budget, boost::asio::io_context& io, std::size_t bytes,
              std::chrono::milliseconds idle) {
    ASSERT_TRUE(budget.try_take(bytes));
    holder->bytes = bytes;
    holder->executor = io.get_executor();
    holder->give_way = [this, &budget] {
      ++asked;
      if (goes) {
        budget.delist(*holder);
        budget.give_back(holder->bytes);
      } else {
        budget.decline(*holder);
      }
    };
    budget.enlist(holder);
    const auto at = answer_budget::clock::now() - idle;
    holder->last_progress.store(at.time_since_epoch().count());
  }
};

// Answers give way only while a request waits for room that is not free: the
// one stalled longest first, as many as the waiters need, and none whose
// reader took bytes within the stall limit.
TEST(AnswerBudget, StalledAnswersGiveWayLongestFirstAndOnlyForWaiters) {
  using namespace std::chrono_literals;
  boost::asio::io_context io;
  answer_budget budget(100, 1000ms);
  listed stalled_long;
  listed stalled_less;
  listed fresh;
  stalled_long.enlist(budget, io, 30, 5000ms);
  stalled_less.enlist(budget, io, 30, 2000ms);
  fresh.enlist(budget, io, 30, 0ms);

  // Nobody waits: nothing gives way, however long stalled.
  budget.make_room();
  io.poll();
  EXPECT_EQ(stalled_long.asked + stalled_less.asked + fresh.asked, 0);

  // A waiter for 20 bytes, 10 free: one answer is enough, the longest stalled.
  queued first;
  budget.wait(waiter_for(io, 20, first));
  io.restart();
  io.poll();
  EXPECT_EQ(stalled_long.asked, 1);
  EXPECT_EQ(stalled_less.asked, 0);
  EXPECT_TRUE(first.granted);
  EXPECT_EQ(budget.in_use(), 80u);

  // Two more waiters for 60: the other stalled answer gives way, the fresh
  // one does not, and the second waiter waits on.
  queued second;
  queued third;
  budget.wait(waiter_for(io, 30, second));
  budget.wait(waiter_for(io, 30, third));
  budget.make_room();
  io.restart();
  io.poll();
  EXPECT_EQ(stalled_less.asked, 1);
  EXPECT_EQ(fresh.asked, 0);
  EXPECT_TRUE(second.granted);
  EXPECT_FALSE(third.granted);
  EXPECT_TRUE(budget.withdraw(*third.waiter));
}

// An answer asked to give way that declines (its reader took bytes meanwhile)
// stays listed and is counted on no more: the next look asks again, and once
// it is off the list nothing is asked of it.
TEST(AnswerBudget, ADecliningAnswerIsAskedAgainAndAGoneOneNever) {
  using namespace std::chrono_literals;
  boost::asio::io_context io;
  answer_budget budget(100, 1000ms);
  listed stays;
  stays.goes = false;
  stays.enlist(budget, io, 100, 3000ms);
  queued waiting;
  budget.wait(waiter_for(io, 50, waiting));
  io.poll();
  EXPECT_EQ(stays.asked, 1);
  budget.make_room();
  io.restart();
  io.poll();
  EXPECT_EQ(stays.asked, 2);
  EXPECT_FALSE(waiting.granted);

  budget.delist(*stays.holder);
  budget.make_room();
  io.restart();
  io.poll();
  EXPECT_EQ(stays.asked, 2);
  budget.give_back(100);
  io.restart();
  io.poll();
  EXPECT_TRUE(waiting.granted);
}

}  // namespace
}  // namespace tolvek::main
