// The simulated PC as a whole: what it refuses to be built as.
#include <gtest/gtest.h>

#include <stdexcept>

#include "machine.h"
#include "support/test_support.h"

namespace {

// A CPU model it does not know is an error, not a silent 8088.
TEST(Machine, RefusesAnUnknownCpuModel) {
    sim::Settings settings = testsupport::quietSettings();
    settings.cpu = "8086";
    EXPECT_THROW(sim::Machine(settings, sim::MachineOptions::recording()), std::invalid_argument);
    settings.cpu = "286";
    EXPECT_NO_THROW(sim::Machine(settings, sim::MachineOptions::recording()));
}

}  // namespace
