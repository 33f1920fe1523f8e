#pragma once
// Go's decoder text for an answer, or an element of one, that is not the kind of JSON value its
// record expects; shared by the decoders of Forgejo's answers.

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/result.h"

namespace orvak::forgejo {

/// "json: cannot unmarshal <kind> into Go value of type <goType>".
inline Error unmarshalError(const nlohmann::json& value, std::string_view goType) {
    return Error("json: cannot unmarshal " + std::string(json::kindName(value)) +
                 " into Go value of type " + std::string(goType));
}

}  // namespace orvak::forgejo
