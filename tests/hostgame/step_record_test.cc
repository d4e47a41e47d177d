#include "hostgame/step_record.h"

#include <gtest/gtest.h>

namespace tallyrn {
namespace {

// Every combination of the two facts a resumed step is decided by.
TEST(DecideResumedStep, TheFilesDecideWhatAResumedStepDoes) {
  struct Case {
    const char* name;
    bool done;
    bool as_read;
    StepOutcome outcome;
  };
  const Case cases[] = {
      {"the write is there", true, false, StepOutcome::kAlreadyDone},
      {"a write that changed nothing is there", true, true, StepOutcome::kAlreadyDone},
      {"the files are as the stopped run read them", false, true, StepOutcome::kWritten},
      {"another program changed the files since", false, false, StepOutcome::kUndecided},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecideResumedStep(c.done, c.as_read), c.outcome) << c.name;
  }
}

}  // namespace
}  // namespace tallyrn
