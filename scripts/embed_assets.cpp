// Turns the page's build output into the C++ source of the embedded file table: every file
// Brotli-compressed (quality 11, 22-bit window), a perfect hash over the URL paths, and the
// SHA-256 source of the set's script for the content security policy.
//
//   embed_assets <output.cpp> [<dist dir>]
//
// Without a folder (the page has not been built) the table is empty. The output is rewritten
// only when its content changes, so an unchanged page compiles nothing again.

#include <brotli/encode.h>
#include <sodium.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <numeric>
#include <sstream>
#include <string>
#include <vector>

#include "config/asset_hash.h"

namespace fs = std::filesystem;
using vendaro::config::asset_key_hash;
using vendaro::config::asset_slot;
using vendaro::config::AssetDisplacement;
using vendaro::config::AssetKeyHash;

namespace {

struct File {
  std::string key;
  std::string bytes;
  std::string stored;
};

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string compress(const std::string& bytes) {
  std::string out(BrotliEncoderMaxCompressedSize(bytes.size()) + 64, '\0');
  std::size_t size = out.size();
  if (!BrotliEncoderCompress(11, 22, BROTLI_MODE_GENERIC, bytes.size(),
                             reinterpret_cast<const std::uint8_t*>(bytes.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    throw std::runtime_error("brotli compression failed");
  out.resize(size);
  return out;
}

std::string sha256_source(const std::string& bytes) {
  unsigned char digest[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
  char b64[sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, digest, sizeof digest, sodium_base64_VARIANT_ORIGINAL);
  return std::string("'sha256-") + b64 + "'";
}

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c >= 0x7f) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

struct PerfectHash {
  std::uint64_t seed = 0;
  std::vector<AssetDisplacement> displacements;
  std::vector<int> slot_of_file;  // file index -> slot
};

// Hash-and-displace: buckets of about five keys, largest first, each given the first
// displacement pair that puts all its keys into free slots.
bool try_build(const std::vector<File>& files, std::uint64_t seed, PerfectHash& out) {
  const auto n = static_cast<std::uint32_t>(files.size());
  const std::uint32_t buckets = (n + 4) / 5;
  std::vector<AssetKeyHash> hashes;
  for (const auto& f : files) hashes.push_back(asset_key_hash(seed, f.key));
  std::vector<std::vector<int>> members(buckets);
  for (std::uint32_t i = 0; i < n; ++i) members[hashes[i].bucket % buckets].push_back(int(i));
  std::vector<std::uint32_t> order(buckets);
  std::iota(order.begin(), order.end(), 0u);
  std::stable_sort(order.begin(), order.end(),
                   [&](auto a, auto b) { return members[a].size() > members[b].size(); });
  std::vector<bool> taken(n, false);
  out.seed = seed;
  out.displacements.assign(buckets, {0, 0});
  out.slot_of_file.assign(n, -1);
  for (auto b : order) {
    bool placed = false;
    for (std::uint32_t d1 = 0; d1 < n && !placed; ++d1) {
      for (std::uint32_t d2 = 0; d2 < n && !placed; ++d2) {
        std::vector<std::uint32_t> slots;
        bool ok = true;
        for (int i : members[b]) {
          auto s = asset_slot(hashes[i], {d1, d2}, n);
          if (taken[s] || std::find(slots.begin(), slots.end(), s) != slots.end()) {
            ok = false;
            break;
          }
          slots.push_back(s);
        }
        if (!ok) continue;
        for (std::size_t k = 0; k < slots.size(); ++k) {
          taken[slots[k]] = true;
          out.slot_of_file[members[b][k]] = int(slots[k]);
        }
        out.displacements[b] = {d1, d2};
        placed = true;
      }
    }
    if (!placed) return false;
  }
  return true;
}

void write_bytes(std::ostream& os, const std::string& bytes) {
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 24 == 0) os << (i ? "\n    " : "    ");
    os << unsigned(static_cast<unsigned char>(bytes[i])) << ',';
  }
  os << '\n';
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 3) {
    std::cerr << "usage: embed_assets <output.cpp> [<dist dir>]\n";
    return 2;
  }
  try {
    const fs::path output = argv[1];
    std::vector<File> files;
    if (argc == 3) {
      const fs::path dist = argv[2];
      for (const auto& entry : fs::recursive_directory_iterator(dist)) {
        if (!entry.is_regular_file()) continue;
        auto rel = fs::relative(entry.path(), dist).generic_string();
        if (rel.starts_with(".")) continue;  // build stamps
        File f;
        f.key = "/" + rel;
        f.bytes = read_file(entry.path());
        f.stored = compress(f.bytes);
        files.push_back(std::move(f));
      }
    }
    std::sort(files.begin(), files.end(), [](auto& a, auto& b) { return a.key < b.key; });

    PerfectHash ph;
    if (!files.empty()) {
      bool built = false;
      for (std::uint64_t seed = 0x5eed'0000'0000'0001ULL; !built && seed < 0x5eed'0000'0001'0000ULL;
           ++seed)
        built = try_build(files, seed, ph);
      if (!built) throw std::runtime_error("no perfect hash found");
    }

    std::vector<std::string> script_hashes;
    for (const auto& f : files) {
      if (f.key.ends_with(".js")) script_hashes.push_back(sha256_source(f.bytes));
    }

    std::ostringstream os;
    os << "// Generated by scripts/embed_assets.cpp from the page's build output. Do not edit.\n"
       << "#include \"config/frontend_assets.h\"\n\n"
       << "namespace vendaro::config {\n\nnamespace {\n\n";
    for (std::size_t i = 0; i < files.size(); ++i) {
      os << "// " << files[i].key << ": " << files[i].bytes.size() << " bytes, stored "
         << files[i].stored.size() << "\n";
      os << "const unsigned char kFile" << i << "[] = {\n";
      write_bytes(os, files[i].stored);
      os << "};\n\n";
    }
    const std::size_t n = files.size();
    std::vector<int> file_in_slot(n, -1);
    for (std::size_t i = 0; i < n; ++i) file_in_slot[ph.slot_of_file[i]] = int(i);
    if (n) {
      os << "const AssetDisplacement kDisplacements[] = {";
      for (auto& d : ph.displacements) os << "{" << d.d1 << "u, " << d.d2 << "u}, ";
      os << "};\n\nconst EmbeddedAsset kSlots[] = {\n";
      for (std::size_t s = 0; s < n; ++s) {
        int i = file_in_slot[s];
        os << "    {" << quoted(files[i].key) << ", kFile" << i << ", sizeof kFile" << i << "},\n";
      }
      os << "};\n\n";
    }
    if (!script_hashes.empty()) {
      os << "const std::string_view kScriptHashes[] = {";
      for (auto& h : script_hashes) os << quoted(h) << ", ";
      os << "};\n\n";
    }
    bool has_html = false;
    for (const auto& f : files) has_html |= f.key.ends_with(".html");
    if (has_html) {
      os << "const HtmlAssetHashes kHtmlHashes[] = {\n";
      for (const auto& f : files) {
        if (f.key.ends_with(".html")) os << "    {" << quoted(f.key) << ", {}},\n";
      }
      os << "};\n\n";
    }
    os << "}  // namespace\n\nconst EmbeddedAssetTable& embedded_asset_table() {\n"
       << "  static const EmbeddedAssetTable table{\n"
       << "      " << ph.seed << "ULL,\n"
       << "      " << (n ? "kDisplacements" : "{}") << ",\n"
       << "      " << (n ? "kSlots" : "{}") << ",\n"
       << "      " << (script_hashes.empty() ? "{}" : "kScriptHashes") << ",\n"
       << "      " << (has_html ? "kHtmlHashes" : "{}") << ",\n"
       << "  };\n  return table;\n}\n\n}  // namespace vendaro::config\n";

    std::string text = os.str();
    if (fs::exists(output) && read_file(output) == text) return 0;
    fs::create_directories(output.parent_path());
    auto tmp = output;
    tmp += ".tmp";
    {
      std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
      out << text;
      if (!out) throw std::runtime_error("cannot write " + tmp.string());
    }
    fs::rename(tmp, output);
    std::cerr << "embed_assets: " << n << " files into " << output.string() << "\n";
  } catch (const std::exception& e) {
    std::cerr << "embed_assets: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
