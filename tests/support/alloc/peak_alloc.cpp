/*
 * Replaces the global operator new and delete with versions that count bytes: an allocation adds
 * its size to a live total and raises the peak if needed, and a release subtracts it again. The
 * size travels in a header in front of the block, where the release finds it. PeakAllocation sets
 * the shared peak to the current live total when it starts and later reports how far the peak rose
 * above it.
 */
#include "support/alloc/peak_alloc.hpp"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <new>

namespace {

std::atomic<std::size_t> live{0};
std::atomic<std::size_t> peak{0};

// Every block carries its size just before the address handed out, in a header that keeps the
// requested alignment.
std::size_t HeaderSize(std::size_t align) {
  // With a 16-byte max_align_t, an alignment of 8 gives a header of 16 and an alignment of 64 one
  // of 64, so raw plus header stays aligned.
  return std::max(align, alignof(std::max_align_t));
}

void* Allocate(std::size_t n, std::size_t align) {
  const std::size_t header = HeaderSize(align);
  void* raw = nullptr;
  // malloc aligns for max_align_t only, so larger alignments need posix_memalign; free accepts the
  // blocks of both.
  if (align <= alignof(std::max_align_t)) {
    raw = std::malloc(n + header);
  } else if (posix_memalign(&raw, align, n + header) != 0) {
    raw = nullptr;
  }
  if (raw == nullptr) return nullptr;
  auto* p = static_cast<char*>(raw) + header;
  reinterpret_cast<std::size_t*>(p)[-1] = n;
  const std::size_t now = live.fetch_add(n, std::memory_order_relaxed) + n;
  std::size_t seen = peak.load(std::memory_order_relaxed);
  // A failed exchange loads the current peak into seen, so the loop ends when this total is stored
  // or another thread has stored one at least as high.
  while (now > seen && !peak.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
  return p;
}

void* AllocateOrThrow(std::size_t n, std::size_t align) {
  void* p = Allocate(n, align);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

// The alignment must be the one used to allocate, since it gives the header size and so the
// address to free.
void Release(void* p, std::size_t align) {
  if (p == nullptr) return;
  auto* user = static_cast<char*>(p);
  live.fetch_sub(reinterpret_cast<std::size_t*>(user)[-1], std::memory_order_relaxed);
  std::free(user - HeaderSize(align));
}

constexpr std::size_t kPlain = alignof(std::max_align_t);

}  // namespace

namespace testsupport {

PeakAllocation::PeakAllocation() : base_(live.load()) {
  // peak is shared, so starting a second measurement also moves it for a first one still running.
  peak.store(base_);
}

std::size_t PeakAllocation::Bytes() const {
  return peak.load() - base_;
}

}  // namespace testsupport

void* operator new(std::size_t n) {
  return AllocateOrThrow(n, kPlain);
}
void* operator new[](std::size_t n) {
  return AllocateOrThrow(n, kPlain);
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return Allocate(n, kPlain);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return Allocate(n, kPlain);
}
void* operator new(std::size_t n, std::align_val_t a) {
  return AllocateOrThrow(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a) {
  return AllocateOrThrow(n, static_cast<std::size_t>(a));
}
void* operator new(std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return Allocate(n, static_cast<std::size_t>(a));
}
void* operator new[](std::size_t n, std::align_val_t a, const std::nothrow_t&) noexcept {
  return Allocate(n, static_cast<std::size_t>(a));
}

void operator delete(void* p) noexcept {
  Release(p, kPlain);
}
void operator delete[](void* p) noexcept {
  Release(p, kPlain);
}
// The size argument is not needed: the header holds the requested size.
void operator delete(void* p, std::size_t) noexcept {
  Release(p, kPlain);
}
void operator delete[](void* p, std::size_t) noexcept {
  Release(p, kPlain);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  Release(p, kPlain);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  Release(p, kPlain);
}
void operator delete(void* p, std::align_val_t a) noexcept {
  Release(p, static_cast<std::size_t>(a));
}
void operator delete[](void* p, std::align_val_t a) noexcept {
  Release(p, static_cast<std::size_t>(a));
}
void operator delete(void* p, std::size_t, std::align_val_t a) noexcept {
  Release(p, static_cast<std::size_t>(a));
}
void operator delete[](void* p, std::size_t, std::align_val_t a) noexcept {
  Release(p, static_cast<std::size_t>(a));
}
void operator delete(void* p, std::align_val_t a, const std::nothrow_t&) noexcept {
  Release(p, static_cast<std::size_t>(a));
}
void operator delete[](void* p, std::align_val_t a, const std::nothrow_t&) noexcept {
  Release(p, static_cast<std::size_t>(a));
}
