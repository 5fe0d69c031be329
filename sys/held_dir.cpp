#include "sys/held_dir.h"

#include <utility>

namespace orvik::sys {

// The ownership of the folder chain, the same on both systems; opening and closing are theirs.
HeldDir::~HeldDir() { close(); }

HeldDir::HeldDir(HeldDir&& o) noexcept
    : path_(std::move(o.path_)), names_(std::move(o.names_)), chain_(std::move(o.chain_)) {
  o.chain_.clear();
}

HeldDir& HeldDir::operator=(HeldDir&& o) noexcept {
  if (this != &o) {
    close();
    path_ = std::move(o.path_);
    names_ = std::move(o.names_);
    chain_ = std::move(o.chain_);
    o.chain_.clear();
  }
  return *this;
}

}  // namespace orvik::sys
