// The backends of this system under the contract suite.
#pragma once

#include "DriverFixture.h"
#include "ReplayFixture.h"
#include "VirtualFixture.h"

namespace ContractTest
{
using ContractBackends = testing::Types<CVirtualFixture, CReplayFixture, CDriverFixture>;
}
