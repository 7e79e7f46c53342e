#include "kernel_objects_reap.h"

namespace ce_reap {

void ReapProcess(const std::filesystem::path&, int) {}
void ResetKernelObjects(const std::filesystem::path&) {}

} // namespace ce_reap
