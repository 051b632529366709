// The element kinds of the tool and the questions the commands ask about a manifest's elements.
// The ten kinds are one declarative table in elements.cpp: per kind its spec record, descriptors
// and handlers (see element/type.hpp); each kind's folder holds only its spec record and
// handlers. RegisterAll puts the table into the registry.
#pragma once

#include <string>

#include "elements/element/artifact_dir.hpp"
#include "elements/element/context.hpp"
#include "elements/element/type.hpp"
#include "solution/manifest.hpp"

namespace zandrel::elements {

// Registers the ten element kinds, once per process (later calls do nothing). Called before the
// root command is built and by test programs that run element operations.
void RegisterAll();

// The kind of a manifest element type; "invalid element type <name>" otherwise.
TypePtr GetManifestType(const std::string& name);

// True when the kind of any element, in manifest order, needs the solutions organization. An
// element of an unregistered type fails with "invalid element type <name>". Also refuses two
// elements whose names share a property prefix ("db" and "db.x"), naming both.
bool HasAnyElementRequiresSLZ(const solution::Manifest& manifest);

// Fails when two elements' property prefixes overlap ("db" and "db.x": clearing the first would
// wipe the second's properties), naming both.
void CheckElementNames(const solution::Manifest& manifest);

// The element's folder in the add-on package (see element::GetElementArtifactDir).
std::string GetElementArtifactDir(const std::string& element_name);

}  // namespace zandrel::elements
