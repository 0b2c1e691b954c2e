// Wiping of secret material (blindings, bit vectors, random bytes) once it is no longer needed.
#pragma once

#include <cstddef>
#include <vector>

namespace lk::zk {

// Zeroes memory in a way the compiler may not drop as a dead store.
void secure_wipe(void* p, std::size_t n);

// A vector whose contents are wiped when it goes away.
template <class T>
class SecretVec {
 public:
  SecretVec() = default;
  explicit SecretVec(std::size_t n) : v_(n) {}
  SecretVec(const SecretVec&) = delete;
  SecretVec& operator=(const SecretVec&) = delete;
  ~SecretVec() { wipe(); }

  void wipe() { secure_wipe(v_.data(), v_.size() * sizeof(T)); }
  T& operator[](std::size_t i) { return v_[i]; }
  const T& operator[](std::size_t i) const { return v_[i]; }
  std::size_t size() const { return v_.size(); }
  T* data() { return v_.data(); }
  const T* data() const { return v_.data(); }
  T* begin() { return v_.data(); }
  T* end() { return v_.data() + v_.size(); }
  const T* begin() const { return v_.data(); }
  const T* end() const { return v_.data() + v_.size(); }

 private:
  std::vector<T> v_;
};

// Wipes one object at scope exit.
template <class T>
class WipeOnExit {
 public:
  explicit WipeOnExit(T& obj) : obj_(obj) {}
  WipeOnExit(const WipeOnExit&) = delete;
  WipeOnExit& operator=(const WipeOnExit&) = delete;
  ~WipeOnExit() { secure_wipe(&obj_, sizeof(T)); }

 private:
  T& obj_;
};

}  // namespace lk::zk
