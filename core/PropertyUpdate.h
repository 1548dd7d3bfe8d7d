#pragma once

// The one compare-and-store of observable properties: a setter stores a value and notifies only when
// it differs from the one held.

#include <utility>

namespace parlune {

// Stores `value` in `field` when the two differ; true when it changed.
template <class T, class U>
bool updateField(T& field, U&& value)
{
    if (field == value)
        return false;
    field = std::forward<U>(value);
    return true;
}

// The same, emitting `changed` on `object` when the value changed.
template <class Object, class T, class U>
bool updateProperty(Object& object, T& field, U&& value, void (Object::*changed)())
{
    if (!updateField(field, std::forward<U>(value)))
        return false;
    (object.*changed)();
    return true;
}

} // namespace parlune
