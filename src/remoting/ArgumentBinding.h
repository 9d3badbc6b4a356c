// ArgumentBinding.h - a request's arguments as values: from headers, path captures, the
// query, named values and the body.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "binding/BindingProperty.h"
#include "binding/BindingRegistry.h"
#include "abi/HostRecords.h"
#include "remoting/RemotingRecords.h"
#include "remoting/Route.h"

namespace Varn {

using TextMap = std::map<std::string, std::string>;

/// The largest element index a dotted argument path may name. Indices come from the
/// request; a larger one would make the collection grow to that size.
inline constexpr uint32_t kMaxArgumentIndex = 0xFFFF;

/// How many elements and members the dotted argument paths of one request may create
/// together: 4 per byte of its query, and never fewer than 1,024. Without it a few
/// kilobytes of "a.65535.65535..." grow gigabytes of collections. Each step of a path
/// counts one, an index counts every element it adds.
size_t ArgumentPathBudget(size_t queryBytes);

/// Fills `values` (one per argument of `function`) from the request record. Failures
/// land in `response`: the first failure of headers, captures, query and named values
/// wins, and a body that does not decode replaces it.
void BindRequestArguments(RemotingResponse& response, std::vector<BindingProperty>& values, const CoreRequest& request,
                          const BindingFunctionDescriptor& function, const RemotingFunctionEntry& entry,
                          const CaptureMap& captures);

/// Sizes `values`, sets non-optional bools to false, then assigns the header, capture
/// and query texts in that order, stopping at the first failure.
void BindArguments(RemotingResponse& response, std::vector<BindingProperty>& values,
                   const BindingFunctionDescriptor& function, const RemotingFunctionEntry& entry, const TextMap& query,
                   const CaptureMap& captures, const TextMap& headerArguments);

/// Assigns one text to the argument named by `key` up to its first "."; the rest of the
/// key is a path of member names and element indices into the argument's value, no
/// deeper than the decoders' nesting limit. What the path creates is taken from
/// `budget`; a path that needs more fails without creating it.
void AssignArgumentText(RemotingResponse& response, std::vector<BindingProperty>& values,
                        const BindingFunctionDescriptor& function, const RemotingFunctionEntry& entry,
                        std::string_view key, std::string_view text, ArgumentLocation location, size_t& budget);

/// Fills `target` from `text`: with `container` set, an embedded MessagePack, JSON or
/// YAML document is decoded; anything else stays a string.
void DecodeArgumentText(RemotingResponse& response, BindingProperty& target, const BindingFunctionDescriptor& function,
                        const BindingArgumentDescriptor& argument, std::string_view text, bool container);

/// The query map of a path text: everything after its first "?", split at "&" and "=",
/// keys and values decoded; a later key replaces an earlier one.
TextMap ParseQuery(std::string_view path);

}  // namespace Varn
