/*
 * Renders provisioning results as text for the caller to print; nothing is written from here. Each
 * renderer tests for its special formats first and falls through to the table, so an unknown
 * format is not an error. Every format carries the tokens in full, which makes the returned text
 * as secret as they are.
 */
#include "provision/output.h"

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/text.h"

namespace orvak::provision {
namespace {

std::string yesNo(bool value) { return value ? "yes" : "no"; }

// A table row: every column but the last padded to its width, one blank between columns.
std::string row(const std::vector<std::string_view>& cells,
                const std::vector<std::size_t>& widths) {
    std::string line;
    for (std::size_t i = 0; i < cells.size(); ++i) {
        // Cells past the end of widths are appended bare, which is how the last column avoids
        // trailing blanks. The widths list must therefore be one shorter than the cells.
        line += i < widths.size() ? padRight(cells[i], widths[i]) + " " : std::string(cells[i]);
    }
    return line + "\n";
}

}  // namespace

std::string renderForgejoResults(const std::vector<ForgejoResult>& results,
                                 std::string_view format) {
    if (format == "json") {
        // Starting from an explicit array makes an empty result list print as [] and not as null.
        // The ordered type keeps the keys in the order written below.
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const auto& result : results) {
            list.push_back({{"Slot", result.slot},
                            {"Username", result.username},
                            {"Token", result.token},
                            {"Created", result.created}});
        }
        return json::writeIndented(list) + "\n";
    }
    std::string out;
    // This form has no heading, so its lines can be used as arguments directly; no results give an
    // empty string.
    if (format == "shell") {
        for (const auto& result : results) {
            out += "--slot-token " + result.slot + "=" + result.token + "\n";
        }
        return out;
    }
    // Three widths for four columns: TOKEN starts after 20+1+30+1+8+1 = 61 characters.
    const std::vector<std::size_t> widths{20, 30, 8};
    out += row({"SLOT", "USERNAME", "CREATED", "TOKEN"}, widths);
    out.append(90, '-').append("\n");
    for (const auto& result : results) {
        out += row({result.slot, result.username, yesNo(result.created), result.token}, widths);
    }
    return out;
}

std::string renderMatrixResults(const std::vector<MatrixResult>& results, std::string_view format) {
    if (format == "json") {
        nlohmann::ordered_json list = nlohmann::ordered_json::array();
        for (const auto& result : results) {
            list.push_back({{"slot", result.slot},
                            {"username", result.username},
                            {"mxid", result.mxid},
                            {"token", result.token},
                            {"created", result.created}});
        }
        return json::writeIndented(list) + "\n";
    }
    // MXID takes a padded column here, so TOKEN starts after 20+1+20+1+8+1+45+1 = 97 characters.
    const std::vector<std::size_t> widths{20, 20, 8, 45};
    std::string out = row({"SLOT", "USERNAME", "CREATED", "MXID", "TOKEN"}, widths);
    out.append(120, '-').append("\n");
    for (const auto& result : results) {
        out += row({result.slot, result.username, yesNo(result.created), result.mxid, result.token},
                   widths);
    }
    return out;
}

}  // namespace orvak::provision
