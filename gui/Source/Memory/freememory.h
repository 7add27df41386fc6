// Handing freed heap memory back to the system. Decoding a long product list takes several
// times the memory the decoded list keeps; the allocator keeps those freed pages otherwise,
// since the rows built meanwhile sit above them on the heap.
#pragma once

namespace vks::gui {

// Returns the whole free pages of the process's heaps to the system. Costs a walk over the
// free blocks: for moments after much was freed, not for every call. GUI thread or any.
void releaseFreeHeap();

}  // namespace vks::gui
