// The backends of this system under the contract suite.
#pragma once

#include "LibusbFixture.h"
#include "ReplayFixture.h"
#include "VirtualFixture.h"

namespace ContractTest
{
using ContractBackends = testing::Types<CVirtualFixture, CReplayFixture, CLibusbFixture>;
}
