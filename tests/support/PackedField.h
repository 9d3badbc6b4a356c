// PackedField.h - a field of a packed boundary record, read into a value for assertions.
#pragma once

namespace Varn::Testing {

/// A copy of `value`. The assertions take their operands by reference, and a reference
/// to a field that the packing left misaligned is undefined behaviour: pass Field(r.x).
template <typename T>
T Field(T value) {
  return value;
}

}  // namespace Varn::Testing
