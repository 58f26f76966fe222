// slpacket decode [FILE]   one raw datagram (binary) from FILE or standard input -> its MessageJson
// slpacket encode [FILE]   one MessageJson -> the datagram bytes on standard output
//
// The MessageJson to encode carries "name" and "blocks", and optionally "seq" (default 1),
// "reliable" (default false) and "acks" (appended acknowledgements).
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>

#include "codec/mod.hpp"

namespace {

int fail(const std::string& text) {
    std::cerr << "slpacket: " << text << "\n";
    return 1;
}

int usage() {
    std::cerr << "usage: slpacket decode [FILE]\n"
                 "       slpacket encode [FILE]\n";
    return 1;
}

// The optional third argument names a file; without it the input is standard input. On failure the
// reason goes into error and main prints it.
bool read_input(int argc, char** argv, std::string& out, std::string& error) {
    if (argc > 2) {
        // Binary mode matters for decode: a datagram may hold any byte value, and text translation
        // would alter it on some platforms.
        std::ifstream in(argv[2], std::ios::binary);
        if (!in) {
            error = std::string("cannot open ") + argv[2];
            return false;
        }
        out.assign(std::istreambuf_iterator<char>(in), {});
        if (in.bad()) {
            error = std::string("cannot read ") + argv[2];
            return false;
        }
        return true;
    }
    out.assign(std::istreambuf_iterator<char>(std::cin), {});
    if (std::cin.bad()) {
        error = "cannot read standard input";
        return false;
    }
    return true;
}

// Copies the raw input into a byte buffer and decodes it as one datagram. The size in the failure
// text helps to spot a truncated or empty capture.
int decode(const std::string& raw) {
    zoph::Bytes bytes(raw.begin(), raw.end());
    auto message = zoph::decode_message(*zoph::embedded_message_template(), bytes);
    if (!message) return fail("undecodable datagram (" + std::to_string(bytes.size()) + " bytes)");
    std::cout << message->dump() << "\n";
    return 0;
}

int encode(const std::string& text) {
    zoph::Json input;
    try {
        input = zoph::Json::parse(text);
    } catch (const zoph::Json::exception& e) {
        return fail(std::string("invalid JSON: ") + e.what());
    }
    // This check has to come first, because the lookups by key below expect an object.
    if (!input.is_object()) return fail("the input must be a JSON object with \"name\" and \"blocks\"");
    auto name = input.find("name");
    if (name == input.end() || !name->is_string()) return fail("missing message \"name\"");
    auto seq_it = input.find("seq");
    std::uint32_t seq = 1;
    if (seq_it != input.end()) {
        // A negative or fractional number is not unsigned and is refused. The range is tested at
        // 64 bits, since 4294967296 read straight into 32 bits would become 0.
        if (!seq_it->is_number_unsigned() || seq_it->get<std::uint64_t>() > 0xFFFFFFFFu)
            return fail("\"seq\" must be an unsigned 32-bit number");
        seq = seq_it->get<std::uint32_t>();
    }
    // A "reliable" that is present but no boolean throws here, and main turns that into an error
    // exit.
    bool reliable = input.value("reliable", false);
    auto blocks = input.find("blocks");
    auto datagram = zoph::encode_message(*zoph::embedded_message_template(), name->get<std::string>(),
                                         blocks == input.end() ? zoph::Json::object() : *blocks, seq,
                                         reliable ? zoph::PACKET_FLAG_RELIABLE : 0);
    if (!datagram) return fail("unknown message: " + name->get<std::string>());
    // Acknowledgements go onto the finished datagram, so they are handled after encoding. All are
    // checked before one is appended.
    if (auto acks = input.find("acks"); acks != input.end()) {
        if (!acks->is_array()) return fail("\"acks\" must be an array of sequence numbers");
        std::vector<std::uint32_t> numbers;
        for (const auto& a : *acks) {
            if (!a.is_number_unsigned() || a.get<std::uint64_t>() > 0xFFFFFFFFu)
                return fail("\"acks\" must be an array of sequence numbers");
            numbers.push_back(a.get<std::uint32_t>());
        }
        if (numbers.size() > zoph::MAX_APPENDED_ACKS) return fail("at most 255 appended acknowledgements");
        zoph::append_acks(*datagram, numbers);
    }
    // Written by length and without a trailing newline, because the bytes may include zeros.
    std::cout.write(reinterpret_cast<const char*>(datagram->data()), static_cast<std::streamsize>(datagram->size()));
    // Flushing before the stream is tested makes a failed write show in the exit code.
    std::cout.flush();
    return std::cout ? 0 : fail("cannot write standard output");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2 || argc > 3) return usage();
    std::string mode = argv[1];
    // Checked before reading, so a mistyped mode does not sit waiting on standard input.
    if (mode != "decode" && mode != "encode") return usage();
    std::string input, error;
    if (!read_input(argc, argv, input, error)) return fail(error);
    // Exceptions from the codec or from typed JSON access end as a message and exit code 1.
    try {
        return mode == "decode" ? decode(input) : encode(input);
    } catch (const std::exception& e) {
        return fail(e.what());
    }
}
