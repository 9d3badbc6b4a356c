// BindingPropertyWalk.cpp - a value handed to a visitor, depth first.
#include "binding/BindingProperty.h"

namespace Varn {

// Turns a value into visitor calls by recursion, so nesting depth costs call stack. A scalar gives
// one call; a container gives a start call with its count, then its children, then an end call. A
// structure "a" -> [signed 7] gives StartObject(1), Key, StartArray(1), BeginElement(0), Int64(7),
// EndElement(0), EndArray, EndMember, EndObject.
void BindingProperty::Walk(BindingPropertyVisitor& visitor) const {
  switch (type_) {
    case Type::Empty: visitor.Null(); return;
    case Type::Bool: visitor.Bool(payload_.boolean != 0); return;
    case Type::Signed: visitor.Int64(payload_.integer); return;
    case Type::Unsigned: visitor.Uint64(payload_.unsignedInteger); return;
    case Type::Float: visitor.Double(payload_.real); return;
    case Type::String: visitor.String(payload_.string->View()); return;
    case Type::Blob: visitor.Blob(payload_.blob->bytes); return;
    case Type::Enum: visitor.Enum(*payload_.enumValue); return;
    case Type::Collection: {
      const ElementArray& elements = *payload_.elements;
      visitor.StartArray(elements.size);
      for (uint32_t i = 0; i < elements.size; ++i) {
        visitor.BeginElement(i);
        elements.data[i].Walk(visitor);
        visitor.EndElement(i);
      }
      visitor.EndArray();
      return;
    }
    case Type::Structure: {
      const MemberArray& members = *payload_.members;
      // Members go out as stored: if FinishMembers has not yet run, appended ones come in append
      // order, and repeated names are counted and visited separately.
      visitor.StartObject(members.size);
      for (uint32_t i = 0; i < members.size; ++i) {
        std::string_view key = members.data[i].key.View();
        visitor.Key(key);
        members.data[i].value.Walk(visitor);
        visitor.EndMember(key);
      }
      visitor.EndObject();
      return;
    }
  }
}

}  // namespace Varn
