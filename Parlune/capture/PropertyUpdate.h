#pragma once

namespace parlune::capture {

// Stores `value` in a notifying property's field and emits the property's change signal, both only
// when the value differs from the one held.
template <class Object, class T, class U>
void updateProperty(Object& object, T& field, const U& value, void (Object::*changed)())
{
    if (field == value)
        return;
    field = value;
    (object.*changed)();
}

} // namespace parlune::capture
