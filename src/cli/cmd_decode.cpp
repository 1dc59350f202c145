// zelvapost-cli decode FILE [--extract DIR]
//
// Decodes a message file (as saved from a POP3 server, or any RFC 822 / MIME
// message) and prints one JSON object: from, to, cc, subject, priority,
// returnReceipt, contentType, encoding, charset (the one the message declared for
// its text, else what the text was read as), body (lines joined with "\n"),
// htmlBody (the HTML of the message's text/html part, or "") and attachments
// (fileName, contentType, transferEncoding, size, sha256, contentId, inline).
// With --extract every attachment is written into DIR under its safe name,
// cut to 255 bytes and made unique ("name (2).ext") so none replaces another;
// each attachment then also carries the "savedAs" name it was written under.
// Exit status: 0 decoded, 1 the file cannot be read or its header block is bad.
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>

#include "mail/msmsg.h"
#include "util/text.h"
#include "registry.h"
#include "sha256.h"

namespace {

using nlohmann::json;

json Address(const zp::TmsMailAddress& a) {
    return {{"name", a.Name()}, {"address", a.Address()}};
}

json Addresses(const zp::TmsAddressList& list) {
    json out = json::array();
    for (int i = 0; i < list.Count(); ++i) out.push_back(Address(list.Items(i)));
    return out;
}

const char* PriorityText(zp::TPriority p) {
    return p == zp::ptLow ? "low" : p == zp::ptHigh ? "high" : "normal";
}

const char* CharsetText(zp::TCharSet c) {
    return c == zp::csISO8859 ? "iso-8859-1" : c == zp::csISO2022jp ? "iso-2022-jp" : "us-ascii";
}

zp::cli::Registration reg{
    "decode", [](CLI::App& app) -> zp::cli::Runner {
        auto* sub = app.add_subcommand("decode", "Decode a message file and print it as JSON");
        struct Options {
            std::string file, extract;
        };
        auto opt = std::make_shared<Options>();
        sub->add_option("FILE", opt->file, "Message file")->required();
        sub->add_option("--extract", opt->extract, "Write the attachments into this folder");
        return [opt]() -> int {
            zp::TmsMessage m;
            m.LoadMessageFile(opt->file);

            json j;
            j["from"] = Address(m.Sender());
            j["to"] = Addresses(m.Recipients());
            j["cc"] = Addresses(m.CC());
            j["subject"] = m.Subject();
            j["priority"] = PriorityText(m.Priority());
            j["returnReceipt"] = m.ReturnReceipt();
            j["contentType"] = m.ContentType();
            j["encoding"] = m.Encoding() == zp::meUU ? "uu" : "mime";
            // The charset the message declared for its text; without one, what the text was
            // read as.
            j["charset"] = m.DeclaredCharset().empty() ? std::string(CharsetText(m.CharSet()))
                                                       : zp::AsciiLower(m.DeclaredCharset());
            std::string body;
            for (std::size_t i = 0; i < m.Body().size(); ++i) {
                if (i) body += '\n';
                body += m.Body()[i];
            }
            j["body"] = std::move(body);
            j["htmlBody"] = m.HtmlBody();
            j["attachments"] = json::array();
            for (int i = 0; i < m.Attachments().Count(); ++i) {
                const auto& a = m.Attachments().Items(i);
                const std::string& bytes = a.Content().Data();
                j["attachments"].push_back(
                    {{"fileName", a.FileName()},
                     {"contentType", a.ContentType()},
                     {"transferEncoding", zp::AttEncodingText[a.TransferEncoding()]},
                     {"size", bytes.size()},
                     {"sha256", zp::cli::Sha256Hex(bytes)},
                     {"contentId", a.ContentID()},
                     {"inline", a.Inline()}});
            }
            if (!opt->extract.empty()) {
                std::error_code ec;
                std::filesystem::create_directories(opt->extract, ec);
                if (ec) {
                    std::cerr << "zelvapost-cli: cannot create " << opt->extract << ": "
                              << ec.message() << '\n';
                    return zp::cli::kExitFailed;
                }
                for (int i = 0; i < m.Attachments().Count(); ++i) {
                    std::string path = m.SaveAttachmentUnique(i, opt->extract);
                    j["attachments"][static_cast<std::size_t>(i)]["savedAs"] =
                        std::filesystem::path(path).filename().string();
                }
            }
            // Text that kept the bytes of an unknown charset is shown with U+FFFD.
            std::cout << j.dump(2, ' ', false, json::error_handler_t::replace) << '\n';
            return zp::cli::kExitOk;
        };
    }};

}  // namespace
