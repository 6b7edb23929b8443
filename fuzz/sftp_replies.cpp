// Fuzz target: our SFTP client's reading of a server's bytes. The input (after its first byte, which sets the
// sizes of the pieces) is a reply stream: cut into packets once whole and once in pieces, which must give the
// same packets and the same verdict on a bad length; every packet then goes through each reply reader (NAME,
// ATTRS, STATUS, HANDLE, DATA, VERSION, limits), which must answer without reading past the packet or holding more
// than it can carry.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "src/sftp/client.hpp"

namespace {

struct Collect final : sftp::Framer::Sink {
  std::vector<std::string> packets;
  void packet(std::string_view packet) override { packets.emplace_back(packet); }
  void large(std::uint8_t type, std::uint32_t id, std::string body) override {
    std::string whole(1, static_cast<char>(type));
    for (int i = 0; i < 4; ++i) whole += static_cast<char>(id >> (24 - 8 * i));
    packets.push_back(whole + body);
  }
};

void read_packet(const std::string& packet) {
  if (packet.empty()) std::abort();
  auto type = static_cast<std::uint8_t>(packet[0]);
  if (type == sftp::fxp_version) {
    if (auto v = sftp::version_reply(std::string_view(packet).substr(1))) {
      std::size_t bytes = 0;
      for (const auto& e : v->extensions) bytes += e.size();
      if (bytes > packet.size()) std::abort();
    }
    return;
  }
  if (packet.size() < 5) return;  // a reply without its id is dropped by the client
  sftp::Reply reply{type, packet.substr(5)};
  (void)sftp::reply_error(reply);
  (void)sftp::status_reply(reply);
  (void)sftp::attrs_reply(reply);
  if (auto handle = sftp::handle_reply(reply); handle && handle->size() > reply.body.size()) std::abort();
  if (auto name = sftp::first_name_reply(reply); name && name->size() > reply.body.size()) std::abort();
  (void)sftp::limits_reply(reply);
  for (std::uint32_t asked : {0u, 1u, 32768u, 0xFFFFFFFFu}) {
    auto data = sftp::data_reply(reply, asked);
    if (data && (data->size() > asked || data->data() < reply.body.data() ||
                 data->data() + data->size() > reply.body.data() + reply.body.size()))
      std::abort();
  }
  if (auto batch = sftp::name_batch_reply(reply); batch && *batch) {
    std::size_t bytes = 0;
    for (const auto& n : **batch) bytes += n.name.size() + 12;  // each name costs at least its own 12 bytes
    if (bytes > reply.body.size()) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  std::string_view bytes(reinterpret_cast<const char*>(data) + 1, size - 1);
  auto pool = std::make_shared<sftp::BodyPool>();
  pool->hold();

  Collect whole;
  sftp::Framer at_once(pool);
  bool whole_ok = at_once.take(bytes, whole);

  Collect cut;
  sftp::Framer in_pieces(pool);
  bool cut_ok = true;
  std::size_t step = data[0] % 13 + 1;
  for (std::string_view rest = bytes; !rest.empty() && cut_ok;) {
    auto piece = rest.substr(0, step);
    rest.remove_prefix(piece.size());
    cut_ok = in_pieces.take(piece, cut);
    step = step * 7 % 61 + 1;  // pieces of changing sizes, some across a packet's head
  }
  if (whole_ok != cut_ok || whole.packets != cut.packets) std::abort();
  if (!whole_ok && (at_once.bad_length() != in_pieces.bad_length())) std::abort();
  if (!whole_ok && at_once.bad_length() != 0 && at_once.bad_length() <= sftp::Framer::max_packet) std::abort();

  for (const auto& packet : whole.packets) {
    if (packet.size() > sftp::Framer::max_packet) std::abort();
    read_packet(packet);
  }
  pool->release();
  return 0;
}
