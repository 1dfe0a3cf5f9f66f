// copy_out.h - moving an overlay's upper layer, which a confined program filled, into the real
// folder below it, as the host and against a hostile tree: only by descriptors and single
// names, never through a link, only regular files and folders (whiteouts become removals),
// new files written beside and renamed into place, and at most a budget of bytes in all
// (hard links and sparse files count each time they are copied). Plain system calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace codedesk {

struct Kept {
  explicit Kept(uint64_t budget) : budget(budget) {}
  uint64_t budget, bytes = 0;
  std::size_t over_budget = 0;  // files left out once the budget was spent
  std::size_t not_files = 0;    // entries that are neither regular files nor folders
  std::size_t too_deep = 0;     // folders nested deeper than the walk goes
  /// What the model reads when something was not kept; empty when everything was.
  std::string note() const;
};

/// Merges the upper layer `from` into the folder `to` (both open directories) at `depth`.
void copy_tree(int from, int to, Kept& kept, int depth);

}  // namespace codedesk
