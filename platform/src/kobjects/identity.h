// The calling process and thread as Linux knows them, cached; forks refresh the cache.
#pragma once

namespace ce_internal {

int CurrentPid();
int CurrentTid();

} // namespace ce_internal
