// The one guard around the bodies of the callbacks GLib, GTK, WebKit and AppIndicator call.
#pragma once

namespace platform {

// Those libraries are C: an exception leaving a callback would unwind through their frames, which is
// undefined. A failed body answers the callback's safe default instead.
template <class Result, class Body>
Result guarded(Result fallback, Body&& body) noexcept {
  try {
    return body();
  } catch (...) {
    return fallback;
  }
}

template <class Body>
void guarded(Body&& body) noexcept {
  try {
    body();
  } catch (...) {
  }
}

}  // namespace platform
