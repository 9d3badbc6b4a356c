// FrameTypes.cpp - registration of the frame's own types and events.
#include "frame/FrameTypes.h"

#include "binding/BindingConversion.h"

namespace Varn::Client {
namespace {

void AddEvent(BindingRegistry& registry, const char* name, const BindingTypeDescriptor* payload,
              const char* description) {
  auto [event, existed] = registry.FindOrAddEvent(name, payload);
  // An event that is already registered keeps its description and does not get the tag a second
  // time, so repeated registration changes nothing here.
  if (existed) return;
  event->description = description;
  event->tags.emplace_back("vclient");
}

}  // namespace

void RegisterFrameTypes(BindingRegistry& registry) {
  using namespace AppModule;
  // The numbers are written out by hand in each enum registration, so a change to an enum's values
  // has to be repeated here.
  registry.RegisterEnum<PluginManagerState>("Varn::Client::PluginManagerState")
      .Tag("vclient")
      .Enumerator("NotReady", 0)
      .Enumerator("PluginsInitialized", 1);
  registry.RegisterStruct<PluginManagerResource>("Varn::Client::PluginManagerResource")
      .Tag("vclient")
      .Field("state", &PluginManagerResource::state);
  registry.RegisterEnum<PluginResourceEventType>("Varn::Client::PluginResourceEventType")
      .Tag("vclient")
      .Enumerator("Create", 0)
      .Enumerator("Update", 1)
      .Enumerator("Delete", 2);
  // SendResourceEvent and DecodePayload convert this record with the registry in opposite
  // directions, so a field left out here would be missing from the registered description of the
  // event.
  registry.RegisterStruct<PluginResourceEvent>("Varn::Client::PluginResourceEvent")
      .Tag("vclient")
      .Field("uri", &PluginResourceEvent::uri)
      .Field("eventType", &PluginResourceEvent::eventType)
      .Field("data", &PluginResourceEvent::data);
  // From here on the registered names include AppModule, unlike those above. They are plain
  // strings, so renaming a C++ type does not change them.
  registry.RegisterStruct<PluginLcdsEvent>("Varn::Client::AppModule::PluginLcdsEvent")
      .Tag("vclient")
      .Field("clientId", &PluginLcdsEvent::clientId)
      .Field("subtopic", &PluginLcdsEvent::subtopic)
      .Field("typeName", &PluginLcdsEvent::typeName)
      .Field("body", &PluginLcdsEvent::body);
  registry.RegisterStruct<PluginLcdsResponse>("Varn::Client::AppModule::PluginLcdsResponse")
      .Tag("vclient")
      .Field("typeName", &PluginLcdsResponse::typeName)
      .Field("body", &PluginLcdsResponse::body);
  registry.RegisterStruct<PluginServiceProxyResponse>("Varn::Client::AppModule::PluginServiceProxyResponse")
      .Tag("vclient")
      .Field("uuid", &PluginServiceProxyResponse::uuid)
      .Field("serviceName", &PluginServiceProxyResponse::serviceName)
      .Field("methodName", &PluginServiceProxyResponse::methodName)
      .Field("payload", &PluginServiceProxyResponse::payload)
      .Field("status", &PluginServiceProxyResponse::status)
      .Field("error", &PluginServiceProxyResponse::error);

  // The descriptors are looked up by C++ type, so these lines must stay below the registrations
  // that create them.
  const BindingTypeDescriptor* resourceEvent = registry.FindType<PluginResourceEvent>();
  const BindingTypeDescriptor* lcdsEvent = registry.FindType<PluginLcdsEvent>();
  const BindingTypeDescriptor* proxyAnswer = registry.FindType<PluginServiceProxyResponse>();
  // PublishResourceDeleted sends under this same literal name, so the two strings must be changed
  // together.
  AddEvent(registry, "OnJsonApiEvent", resourceEvent, "Fired when a resource is changed.");
  AddEvent(registry, "OnLcdsEvent", lcdsEvent, "Fired when a message is received over the LCDS connection.");
  // The three service proxy events share one payload descriptor: a field added to
  // PluginServiceProxyResponse above shows up in all of them.
  AddEvent(registry, "OnServiceProxyUuidEvent", proxyAnswer,
           "Fired when a uuid-based service proxy message is received.");
  AddEvent(registry, "OnServiceProxyMethodEvent", proxyAnswer,
           "Fired when a method-based service proxy message is received.");
  AddEvent(registry, "OnServiceProxyAsyncEvent", proxyAnswer,
           "Fired when an async service proxy message is received.");
}

}  // namespace Varn::Client
