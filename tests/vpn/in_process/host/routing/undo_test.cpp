/*
 * Checks that undo steps run last first, at most once, and only when asked. Lists of steps are
 * folded into single steps, and a shared string records the order.
 */
#include <gtest/gtest.h>

#include <string>

#include "vpn/in_process/base/undo.hpp"

using velk_lib::vpn::in_process::UndoList;
using velk_lib::vpn::in_process::UndoStep;

TEST(Undo, StepsRunOnceLastFirstAndCombine) {
  std::string trace;
  UndoList inner;
  inner.push(UndoStep([&] { trace += "a"; }));
  inner.push(UndoStep([&] { trace += "b"; }));
  UndoList outer;
  // The inner list becomes one step of the outer, so c runs first, then b and a.
  outer.push(std::move(inner).combine());
  outer.push(UndoStep([&] { trace += "c"; }));
  outer.push(UndoStep()); // empty steps are not kept
  EXPECT_EQ(outer.size(), 2u);

  UndoStep all = std::move(outer).combine();
  std::move(all).run();
  EXPECT_EQ(trace, "cba");
  std::move(all).run(); // consumed: nothing happens again
  EXPECT_EQ(trace, "cba");
  EXPECT_FALSE(all);
}

TEST(Undo, DroppedStepReversesNothing) {
  bool ran = false;
  {
    UndoStep step([&] { ran = true; });
  }
  EXPECT_FALSE(ran);
}
