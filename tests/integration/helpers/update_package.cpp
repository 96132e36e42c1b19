// Makes what tools/run-update serves and trusts: a code-signing PKI made with openssl, trusted in
// a trust folder (the authority, its revocation list and the publisher's certificate), and the
// test installer three ways: signed by the publisher, unsigned, and signed by a foreign one.
//
//   kes_update_package <work folder> <trust folder> <installer> <output folder>
#include "support/CodeSigning.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>

int main(int argc, char** argv) {
    if (argc != 5) {
        std::fprintf(stderr, "usage: kes_update_package WORK TRUST INSTALLER OUT\n");
        return 2;
    }
    const std::string work = argv[1], trust = argv[2], installer = argv[3], out = argv[4];
    std::filesystem::create_directories(work);
    std::filesystem::create_directories(out);
    kes::test::CodeSigningPki pki(work + "/pki");
    if (!pki.Ok() || !pki.Trust(trust, true, true)) {
        std::fprintf(stderr, "kes_update_package: the test PKI could not be made\n");
        return 1;
    }
    std::ifstream in(installer, std::ios::binary);
    const std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (content.empty()) {
        std::fprintf(stderr, "kes_update_package: cannot read %s\n", installer.c_str());
        return 1;
    }
    std::ofstream(out + "/unsigned", std::ios::binary) << content;
    if (!kes::test::WriteSignedFile(content, pki.Publisher(), out + "/signed") ||
        !kes::test::WriteSignedFile(content, pki.Foreign(), out + "/foreign")) {
        std::fprintf(stderr, "kes_update_package: signing failed\n");
        return 1;
    }
    return 0;
}
