#include "platform/text/shared_text.h"

#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

namespace zubrik::text {

SharedText::SharedText(std::string_view text) {
  if (text.empty()) return;
  if (text.size() > std::numeric_limits<std::uint32_t>::max()) {
    throw std::length_error("SharedText: text too long");
  }
  char* memory = static_cast<char*>(::operator new(sizeof(Block) + text.size()));
  std::memcpy(memory + sizeof(Block), text.data(), text.size());
  block_ = ::new (memory) Block{{1}, static_cast<std::uint32_t>(text.size())};
}

void SharedText::release() noexcept {
  if (block_ == nullptr) return;
  // The last holder frees the block; acquire makes every other holder's
  // reads happen before that.
  if (block_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    block_->~Block();
    ::operator delete(block_);
  }
  block_ = nullptr;
}

}  // namespace zubrik::text
