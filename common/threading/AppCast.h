// AppCast<T>(app): the application object as one of the interfaces it implements (a cross-cast,
// null when it implements none), as dynamic_cast gives it. The request path asks for the same
// interfaces of the same application many times per request, and a cross-cast through an
// application with many bases walks its whole hierarchy by name; so each thread remembers its
// last answer per interface, for that object and dynamic type (a new object at the same address,
// or one still being built or torn down, is cast again). Any thread; the object must be alive.
#pragma once

#include <typeinfo>

#include "common/threading/AbstractApp.h"
#include "common/threading/Thread.h"

template <class T>
T* AppCast(AbstractApp* app) {
  if (app == nullptr) return nullptr;
  struct Seen {
    const AbstractApp* app = nullptr;
    const std::type_info* type = nullptr;
    T* as = nullptr;
  };
  thread_local Seen seen;
  const std::type_info* type = &typeid(*app);
  if (seen.app != app || seen.type != type) seen = Seen{app, type, dynamic_cast<T*>(app)};
  return seen.as;
}

// The calling thread's application as T.
template <class T>
T* CurrentAppAs() {
  return AppCast<T>(Thread::CurrentApp());
}
