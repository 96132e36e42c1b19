/*
 * Writes a small openssl config, runs one self-signing openssl req with it, and reads the DER
 * result back into memory. The config, key and certificate share one base path, so a second call
 * with the same folder and name replaces the first.
 */
#include "support/CardCertificate.h"

#include "support/PeerProcess.h"

#include <filesystem>
#include <fstream>
#include <iterator>

namespace kes::test {

CardCertificate MakeCardCertificate(const std::string& folder, const std::string& name, const std::string& subject,
                                    const std::string& upn, int days) {
    std::filesystem::create_directories(folder);
    const std::string base = folder + "/" + name;
    {
        // The inner scope closes the stream, so the whole config is on disk before openssl reads
        // it.
        std::ofstream config(base + ".cnf");
        config << "[req]\ndistinguished_name = dn\nprompt = no\n[dn]\n[ext]\n"
                  "subjectKeyIdentifier = none\nauthorityKeyIdentifier = none\nbasicConstraints = CA:FALSE\n";
        // The text so far ends in the [ext] section, so this line joins it.
        if (!upn.empty()) config << "subjectAltName = otherName:1.3.6.1.4.1.311.20.2.3;UTF8:" << upn << "\n";
    }
    CardCertificate made;
    std::string output;
    int status = RunProgram({"/usr/bin/openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                             "ec_paramgen_curve:P-256", "-nodes", "-keyout", base + ".key", "-out", base + ".der",
                             "-outform", "DER", "-days", std::to_string(days), "-subj", subject, "-config",
                             base + ".cnf", "-extensions", "ext"},
                            &output);
    // A failed run returns all three members empty.
    if (status != 0) return made;
    std::ifstream in(base + ".der", std::ios::binary);
    made.bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    made.der = base + ".der";
    made.key = base + ".key";
    return made;
}

}  // namespace kes::test
