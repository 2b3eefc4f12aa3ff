// The key decoder on whatever a terminal (or something posing as one) sends: the same keys
// however the bytes are split across reads, nothing left behind, and no key held back
// behind a character that can no longer complete.
#include <common/utf8.hpp>
#include <terminal/keys.hpp>

#include "fuzz_support.hpp"

using namespace vornik;
using terminal::Key;
using terminal::KeyCode;
using terminal::KeyDecoder;

namespace {

constexpr std::string_view kPasteStart = "\x1b[200~";
constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Feeds `chunks` as separate reads, then settles a pending Escape as the reader's timer does.
std::vector<Key> decode(const std::vector<std::string_view>& chunks, KeyDecoder& decoder) {
  std::vector<Key> keys;
  for (std::string_view chunk : chunks)
    for (Key& k : decoder.feed(chunk)) keys.push_back(std::move(k));
  if (decoder.waiting_for_escape())
    for (Key& k : decoder.flush()) keys.push_back(std::move(k));
  return keys;
}

// Cuts `bytes` into reads of 1 to 8 bytes, the lengths drawn from `seed`.
std::vector<std::string_view> random_split(std::string_view bytes, std::uint32_t seed) {
  std::vector<std::string_view> chunks;
  while (!bytes.empty()) {
    seed = seed * 1103515245u + 12345u;
    const std::size_t n = std::min<std::size_t>(bytes.size(), 1 + (seed >> 16) % 8);
    chunks.push_back(bytes.substr(0, n));
    bytes.remove_prefix(n);
  }
  return chunks;
}

bool is_bound_control(unsigned char c) {
  for (unsigned char b : {'\r', '\n', '\t', '\x7f', '\x08', '\x03', '\x04', '\x01', '\x05', '\x0b', '\x0c', '\x15', '\x17', '\x02', '\x06', '\x10', '\x0e',
                          '\x19', '\x14', '\x12', '\x07', '\x1f'})
    if (c == b) return false;
  return c < 0x20;
}

// What each key carries is what its code promises.
void check_key(const Key& k, std::string_view input) {
  FUZZ_CHECK(std::string_view(terminal::key_name(k.code)) != "unknown" || k.code == KeyCode::unknown);
  switch (k.code) {
    case KeyCode::text: {
      // One whole code point, never a control character.
      FUZZ_CHECK(!k.text.empty() && utf8::is_valid(k.text));
      const utf8::Step step = utf8::decode(k.text, 0);
      FUZZ_CHECK(step.size == k.text.size());
      FUZZ_CHECK(step.cp >= 0x20 && step.cp != 0x7f);
      break;
    }
    case KeyCode::paste:
      // Pasted bytes stay exactly as sent.
      FUZZ_CHECK(input.find(k.text) != std::string_view::npos);
      break;
    case KeyCode::control:
      FUZZ_CHECK(k.text.size() == 1 && is_bound_control(static_cast<unsigned char>(k.text[0])));
      break;
    case KeyCode::unknown:
      // An unbound escape sequence, as sent.
      FUZZ_CHECK(k.text.size() >= 3 && k.text[0] == '\x1b' && (k.text[1] == '[' || k.text[1] == 'O'));
      FUZZ_CHECK(input.find(k.text) != std::string_view::npos);
      break;
    default:
      FUZZ_CHECK(k.text.empty());
  }
}

// The byte a key stands for in input without Escape: enough to rebuild such input.
std::string key_bytes(const Key& k) {
  switch (k.code) {
    case KeyCode::text:
    case KeyCode::control: return k.text;
    case KeyCode::enter: return "\r";
    case KeyCode::tab: return "\t";
    case KeyCode::backspace: return "\x7f";
    case KeyCode::ctrl_c: return "\x03";
    case KeyCode::ctrl_d: return "\x04";
    case KeyCode::home: return "\x01";
    case KeyCode::end: return "\x05";
    case KeyCode::ctrl_k: return "\x0b";
    case KeyCode::ctrl_l: return "\x0c";
    case KeyCode::ctrl_u: return "\x15";
    case KeyCode::ctrl_w: return "\x17";
    case KeyCode::left: return "\x02";
    case KeyCode::right: return "\x06";
    case KeyCode::up: return "\x10";
    case KeyCode::down: return "\x0e";
    case KeyCode::ctrl_y: return "\x19";
    case KeyCode::ctrl_t: return "\x14";
    case KeyCode::ctrl_r: return "\x12";
    case KeyCode::ctrl_g: return "\x07";
    case KeyCode::undo: return "\x1f";
    default:
      fuzz::property_failed("a key that input without Escape cannot give", __FILE__, __LINE__);
  }
}

// True when `tail` is the start of a valid UTF-8 character whose remaining bytes have not come yet.
bool incomplete_character(std::string_view tail) {
  if (tail.empty() || tail.size() > 3) return false;
  const auto lead = static_cast<unsigned char>(tail[0]);
  const utf8::Step step = utf8::decode(tail, 0);
  return lead >= 0xC2 && lead <= 0xF4 && !step.valid && step.size == tail.size();
}

// `held` came out of what the decoder kept back from `input`: only the start of a character
// still on its way may be kept (one replacement per byte once cut off), never a whole key.
void check_held(const std::vector<Key>& held, std::string_view input) {
  for (const Key& k : held) FUZZ_CHECK(k.code == KeyCode::text && k.text == kReplacement);
  if (!held.empty()) FUZZ_CHECK(held.size() <= input.size() && incomplete_character(input.substr(input.size() - held.size())));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  // First byte: how the reads are cut; the rest is what the terminal sent.
  const std::uint32_t seed = data[0];
  const std::string_view input = fuzz::as_text(data + 1, size - 1);

  // One read, one byte per read, and reads of random length give the same keys.
  KeyDecoder whole;
  const std::vector<Key> keys = decode({input}, whole);
  std::vector<std::string_view> bytes;
  for (std::size_t i = 0; i < input.size(); ++i) bytes.push_back(input.substr(i, 1));
  KeyDecoder by_byte;
  FUZZ_CHECK(decode(bytes, by_byte) == keys);
  KeyDecoder by_chunk;
  FUZZ_CHECK(decode(random_split(input, seed), by_chunk) == keys);
  FUZZ_CHECK(keys.size() <= input.size());
  for (const Key& k : keys) check_key(k, input);

  // Nothing else is left behind once the timer settled what was pending: the next byte is a
  // key of its own, unless a paste is still open and takes it in.
  {
    KeyDecoder after = whole;
    std::vector<Key> next = after.feed("a");
    if (next.empty()) {
      FUZZ_CHECK(input.find(kPasteStart) != std::string_view::npos);
    } else {
      FUZZ_CHECK((next.back() == Key{KeyCode::text, "a"}));
      next.pop_back();
      check_held(next, input);
    }
  }
  // Without a pending Escape (the only thing a timer settles) no key waits either.
  {
    KeyDecoder held;
    (void)held.feed(input);
    if (!held.waiting_for_escape()) check_held(held.flush(), input);
  }

  // Input without Escape is accounted for byte by byte: each key stands for its own bytes.
  if (input.find('\x1b') == std::string_view::npos && utf8::is_valid(input)) {
    std::string rebuilt;
    for (const Key& k : keys) rebuilt += key_bytes(k);
    std::string expected(input);
    for (char& c : expected) {
      if (c == '\n') c = '\r';
      if (c == '\x08') c = '\x7f';
    }
    FUZZ_CHECK(rebuilt == expected);
  }

  // A paste holds its content byte for byte, whatever the content and however it is split.
  if (input.find("\x1b[201~") == std::string_view::npos) {
    const std::string pasted = std::string(kPasteStart) + std::string(input) + "\x1b[201~";
    KeyDecoder paste;
    const std::vector<Key> got = decode(random_split(pasted, seed + 1), paste);
    const std::vector<Key> one_paste{Key{KeyCode::paste, std::string(input)}};
    FUZZ_CHECK(got == one_paste);
  }
  return 0;
}
