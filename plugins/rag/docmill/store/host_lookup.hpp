// The host's configuration lookup (`getVarVal`) as the store and pool code reach
// it, and the marker for a host interruption that must cross C++ untouched.
#pragma once

#include "common/errors.hpp"
#include "plugins/rag/docmill/settings/db_config.hpp"

namespace docmill::store {

// Installed by the binding at import; tests install their own.
void set_host_lookup(VarLookup lookup);
// The installed lookup; without one every name counts as not configured.
VarLookup host_lookup();

// A KeyboardInterrupt, SystemExit or cancellation raised inside a host callback
// (see common/errors.hpp): no "ordinary error" guard catches it.
using HostInterrupt = common::Interrupt;

}  // namespace docmill::store
