// The stored form of a file's path lives with the store, below ingestion,
// removal and the settling of interrupted removals alike.
#pragma once

#include "plugins/rag/docmill/store/stored_path.hpp"
