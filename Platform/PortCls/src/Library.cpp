/*
 * Keeps the library's process-wide state in one static Library object, whose recursive mutex
 * guards the set of live reference-counted objects, the registered connections and the observer
 * pointer. Each LibraryObject adds itself to the live set when constructed and removes itself when
 * destroyed. That set lets LiveObjects list what is still referenced, and lets the unload check
 * charge leftovers to a driver by creator address and machine. Observer notifications copy the
 * pointer under the lock and make the call after the lock is dropped.
 */
#include "Library.h"

#include <pelgar/kernel/Machine.h>
#include <pelgar/kernel/Verifier.h>

namespace pelgar::portcls {

// Misuse is declared noreturn, and the verifier's fail call is what keeps that promise, so callers
// may rely on nothing after a Misuse call running.
void Misuse(const char* rule, const std::string& detail, const void* caller)
{
    std::string text = "port class: ";
    text += rule;
    kernel::Verifier::fail(text.c_str(), detail, caller);
}

std::string Narrow(const std::wstring& text)
{
    std::string out;
    for (wchar_t c : text)
        out += (c >= 0x20 && c < 0x7F) ? char(c) : '?';
    return out;
}

const char* PortKindName(PortKind kind)
{
    switch (kind) {
    case PortKind::WavePci:
        return "WavePci";
    case PortKind::Topology:
        return "Topology";
    case PortKind::WaveCyclic:
        return "WaveCyclic";
    }
    // Reached only for a value outside the three enumerators, such as an integer cast to PortKind.
    return "?";
}

// ---------------------------------------------------------------------------

LibraryObject::LibraryObject(const char* what, const void* creator)
    : what_(what), creator_(creator), machine_(kernel::Machine::current())
{
    Library& library = Library::instance();
    // Constructors, destructors, LiveObjects and the unload check can all touch the live set, so
    // each access happens under the library lock.
    std::lock_guard<std::recursive_mutex> held(library.lock);
    library.live.insert(this);
}

LibraryObject::~LibraryObject()
{
    Library& library = Library::instance();
    std::lock_guard<std::recursive_mutex> held(library.lock);
    library.live.erase(this);
}

ULONG LibraryObject::addRef() { return ULONG(InterlockedIncrement(&refs_)); }

ULONG LibraryObject::release(const void* caller)
{
    // The count starts at one for the creator, so the first release of an object nobody else
    // referenced brings it to zero and deletes it.
    LONG count = InterlockedDecrement(&refs_);
    // A negative count means a release after the count had already reached zero; Misuse stops the
    // machine, so the delete below is not reached.
    if (count < 0)
        Misuse("object released more often than referenced", describe(), caller);
    // The virtual destructor runs here and erases the object from the live set.
    if (count == 0)
        delete this;
    return ULONG(count);
}

std::string LibraryObject::describe() const { return what_; }

// ---------------------------------------------------------------------------

Library& Library::instance()
{
    static Library library;
    return library;
}

void Library::changed()
{
    TopologyObserver* o;
    {
        std::lock_guard<std::recursive_mutex> held(lock);
        o = observer;
    }
    if (o)
        o->topologyChanged();
}

void Library::withdrawing(IUnknown* port)
{
    TopologyObserver* o;
    {
        std::lock_guard<std::recursive_mutex> held(lock);
        o = observer;
    }
    if (o)
        o->filterWithdrawn(port);
}

std::vector<FilterInfo> RegisteredFilters();

void Library::watchUnloads()
{
    kernel::RunningMachine().drivers().addUnloadCheck("port class", [](const kernel::DriverImage& image) {
        std::string text;
        // An image with no code range cannot contain any object's creator, so it gets the empty
        // text and nothing is reported for it.
        if (!image.codeBegin)
            return text;
        Library& library = Library::instance();
        std::lock_guard<std::recursive_mutex> held(library.lock);
        for (LibraryObject* object : library.live) {
            // Objects made in an earlier machine of the same process are skipped, as are creators
            // outside [codeBegin, codeEnd); port streams are made with a null creator, so a
            // non-null codeBegin always excludes them.
            if (object->machine() != kernel::Machine::current() || object->creator() < image.codeBegin ||
                object->creator() >= image.codeEnd)
                continue;
            // The header goes in only before the first entry, so two leftovers give one header
            // followed by two bracketed entries, each with its reference count and its creator's
            // address.
            text += text.empty() ? "driver " + image.service + " left port class objects referenced at unload:"
                                 : std::string();
            text += " [";
            text += object->describe();
            text += ", ";
            text += std::to_string(object->references());
            text += " reference(s), made by ";
            text += kernel::Verifier::describeAddress(object->creator());
            text += "]";
        }
        return text;
    });
}

std::vector<std::string> LiveObjects()
{
    Library& library = Library::instance();
    std::lock_guard<std::recursive_mutex> held(library.lock);
    std::vector<std::string> lines;
    // The lines are a snapshot taken under the lock; the set orders them by object address, not by
    // creation.
    for (LibraryObject* object : library.live)
        lines.push_back(object->describe() + ", " + std::to_string(object->references()) + " reference(s)");
    return lines;
}

void SetTopologyObserver(TopologyObserver* observer)
{
    Library& library = Library::instance();
    std::lock_guard<std::recursive_mutex> held(library.lock);
    library.observer = observer;
}

std::vector<ConnectionInfo> RegisteredConnections()
{
    Library& library = Library::instance();
    std::lock_guard<std::recursive_mutex> held(library.lock);
    // The vector is returned by value, so the caller holds a copy that stays usable after the lock
    // is released.
    return library.connections;
}

} // namespace pelgar::portcls
