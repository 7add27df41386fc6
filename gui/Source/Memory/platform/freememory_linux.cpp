/*
 * Asks glibc to trim the heap with no spare padding kept.
 */
#include <malloc.h>

#include "gui/Source/Memory/freememory.h"

namespace vks::gui {

void releaseFreeHeap() { (void)::malloc_trim(0); }

}  // namespace vks::gui
