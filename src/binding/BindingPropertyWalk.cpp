// BindingPropertyWalk.cpp - a value handed to a visitor, depth first.
#include "binding/BindingProperty.h"

namespace Varn {

void BindingProperty::Walk(BindingPropertyVisitor& visitor) const {
  switch (GetType()) {
    case Type::Empty: visitor.Null(); return;
    case Type::Bool: visitor.Bool(payload_.boolean != 0); return;
    case Type::Signed: visitor.Int64(payload_.integer); return;
    case Type::Unsigned: visitor.Uint64(payload_.unsignedInteger); return;
    case Type::Float: visitor.Double(payload_.real); return;
    case Type::String: visitor.String(GetString()); return;
    case Type::Blob: visitor.Blob(payload_.blob->bytes); return;
    case Type::Enum: visitor.Enum(*payload_.enumValue); return;
    case Type::Collection: {
      visitor.StartArray(count_);
      for (uint32_t i = 0; i < count_; ++i) {
        visitor.BeginElement(i);
        payload_.elements[i].Walk(visitor);
        visitor.EndElement(i);
      }
      visitor.EndArray();
      return;
    }
    case Type::Structure: {
      visitor.StartObject(count_);
      for (uint32_t i = 0; i < count_; ++i) {
        std::string_view key = payload_.members[i].key.View();
        visitor.Key(key);
        payload_.members[i].value.Walk(visitor);
        visitor.EndMember(key);
      }
      visitor.EndObject();
      return;
    }
  }
}

}  // namespace Varn
