// How answers cross the page's bridge: the bridge script the window installs, and the backend's memory of the
// large answers one page holds, so that an answer the page already has crosses as a token and a changed one
// as its change. Text in, text out; the forms are described in bridge.js.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>

namespace tollerwick_drovane {

// The script that defines `window.__drovane` in every page load, before any script of the page.
std::string_view bridge_script();

// One message of the bridge: "<instance>\n<request>", the instance being the bridge's own random name.
struct BridgeRequest {
  std::string instance;  // empty when the message named none (it was not sent through the bridge)
  std::string body;
};
BridgeRequest read_bridge_request(std::string message);

// Below this an answer crosses whole every time: parsing it costs the page less than remembering it.
inline constexpr std::size_t REMEMBERED_FROM = 64 * 1024;

// Where the members of an answer's value lie in its envelope text, and the elements of those that are arrays.
struct AnswerLayout;

// The last large answer that crossed to one page for each command. One per window; main thread only.
class AnswerMemory {
 public:
  explicit AnswerMemory(std::size_t remembered_from = REMEMBERED_FROM);
  ~AnswerMemory();
  AnswerMemory(const AnswerMemory&) = delete;
  AnswerMemory& operator=(const AnswerMemory&) = delete;

  // A new page load: its bridge is a new instance that holds nothing yet.
  void page_committed();

  // The text that crosses for `envelope`, the answer to `command` asked by bridge instance `instance`. Only a
  // `reusable` answer (a value, not an error) is remembered; an empty instance or command gets the envelope.
  std::shared_ptr<const std::string> crossing(const std::string& instance, const std::string& command,
                                              bool reusable, std::string envelope);

 private:
  struct Remembered {
    std::string id;
    // Its text as it crossed; the envelope starts at `envelope_at` (after "#<id>:" when it crossed whole).
    std::shared_ptr<const std::string> crossed;
    std::size_t envelope_at = 0;
    std::shared_ptr<const AnswerLayout> layout;  // read once it is needed

    std::string_view envelope() const { return std::string_view(*crossed).substr(envelope_at); }
  };

  std::size_t remembered_from_;
  std::uint64_t last_id_ = 0;  // ids are never reused, so a token names one answer only
  std::string instance_;       // the bridge instance the remembered answers went to
  std::map<std::string, Remembered, std::less<>> remembered_;
};

}  // namespace tollerwick_drovane
