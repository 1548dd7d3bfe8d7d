/*
 * Walks a tree of modules to list, replace, cast and quantise what it holds. Registration stores
 * pointers to the members themselves, so each walk reaches the live arrays and children and builds
 * their paths anew from the keys. Listing, updating and casting share one recursive collection of
 * parameter slots, while quantize swaps child modules through the setters captured at
 * registration. Nothing here takes a lock, so a change to the tree must not overlap with other use
 * of it.
 */
#include "tensor/Module.h"

#include <algorithm>

namespace parlune::tensor {

namespace {

std::string join(const std::string& prefix, const std::string& key)
{
    // The root has an empty prefix, so its keys get no leading dot.
    return prefix.empty() ? key : prefix + "." + key;
}

std::string childKey(const std::string& key, bool isList, std::size_t index)
{
    // Key "layers" at index 2 gives "layers.2"; a single child keeps the bare key.
    return isList ? key + "." + std::to_string(index) : key;
}

// "a", "b", "c" and 4 more
std::string listPaths(const std::vector<std::string>& paths)
{
    std::string s;
    // Seven paths print as five quoted names and "and 2 more".
    const std::size_t shown = std::min<std::size_t>(paths.size(), 5);
    for (std::size_t i = 0; i < shown; ++i)
        s += (i ? ", \"" : "\"") + paths[i] + "\"";
    if (paths.size() > shown)
        s += " and " + std::to_string(paths.size() - shown) + " more";
    return s;
}

bool sameKind(DType a, DType b)
{
    // Precision is not compared: float16 may replace float32, but integer words may not land in a
    // floating slot.
    return isFloating(a) == isFloating(b);
}

} // namespace

template <typename Fn>
void Module::forEachChild(Fn&& fn) const
{
    for (const auto& c : m_children) {
        // The count is asked for on each walk, so list entries added after registration are seen.
        // Null entries are skipped but keep their index, so later siblings do not shift.
        const std::size_t n = c.count();
        for (std::size_t i = 0; i < n; ++i)
            if (Module* m = c.get(i))
                fn(childKey(c.key, c.isList, i), m, c, i);
    }
}

void Module::registerParameter(std::string key, Array& slot)
{
    m_params.push_back({std::move(key), &slot});
}

void Module::collectParameters(const std::string& prefix, std::vector<std::pair<std::string, Array*>>& out) const
{
    for (const auto& p : m_params)
        out.emplace_back(join(prefix, p.key), p.array);
    forEachChild([&](const std::string& key, Module* m, const ChildSlot&, std::size_t) {
        m->collectParameters(join(prefix, key), out);
    });
}

std::vector<std::pair<std::string, Array>> Module::parameters() const
{
    std::vector<std::pair<std::string, Array*>> slots;
    collectParameters("", slots);
    std::vector<std::pair<std::string, Array>> out;
    out.reserve(slots.size());
    for (auto& [path, a] : slots)
        out.emplace_back(path, *a);
    return out;
}

ArrayMap Module::parameterMap() const
{
    ArrayMap out;
    for (auto& [path, a] : parameters())
        out.emplace(path, a);
    return out;
}

std::vector<std::pair<std::string, Module*>> Module::modules()
{
    std::vector<std::pair<std::string, Module*>> out{{"", this}};
    // Breadth first: the vector grows while it is walked, hence the index instead of iterators.
    // The prefix is a copy because emplace_back may move the strings.
    for (std::size_t i = 0; i < out.size(); ++i) {
        const std::string prefix = out[i].first;
        out[i].second->forEachChild([&](const std::string& key, Module* m, const ChildSlot&, std::size_t) {
            out.emplace_back(join(prefix, key), m);
        });
    }
    return out;
}

std::vector<std::pair<std::string, const Module*>> Module::modules() const
{
    std::vector<std::pair<std::string, const Module*>> out;
    for (auto& [path, m] : const_cast<Module*>(this)->modules())
        out.emplace_back(path, m);
    return out;
}

void Module::update(const ArrayMap& weights, UpdateCheck check)
{
    std::vector<std::pair<std::string, Array*>> slots;
    collectParameters("", slots);
    std::map<std::string, Array*> byPath(slots.begin(), slots.end());

    std::vector<std::string> unused;
    // This pass only checks, so that a throw leaves every parameter as it was. Unknown names are
    // gathered to be reported together, while a wrong shape or kind throws at once.
    for (const auto& [path, array] : weights) {
        auto it = byPath.find(path);
        if (it == byPath.end()) {
            unused.push_back(path);
            continue;
        }
        const Array& current = *it->second;
        if (check == UpdateCheck::strict && array.shape() != current.shape())
            throw ModuleError("parameter \"" + path + "\" has shape " + shapeString(current.shape()) +
                              " but the weight has shape " + shapeString(array.shape()));
        if (!sameKind(array.dtype(), current.dtype()))
            throw ModuleError("parameter \"" + path + "\" holds " + std::string(dtypeName(current.dtype())) +
                              " values but the weight is " + std::string(dtypeName(array.dtype())));
    }
    if (!unused.empty())
        throw ModuleError("weights that match no parameter: " + listPaths(unused));
    if (check == UpdateCheck::strict) {
        std::vector<std::string> missing;
        for (const auto& [path, slot] : slots)
            if (!weights.count(path))
                missing.push_back(path);
        if (!missing.empty())
            throw ModuleError("parameters without a weight: " + listPaths(missing));
    }
    // All paths were matched above, so at() finds each one. The slot takes the weight's own dtype
    // too.
    for (const auto& [path, array] : weights)
        *byPath.at(path) = array;
}

void Module::castParameters(DType type)
{
    std::vector<std::pair<std::string, Array*>> slots;
    collectParameters("", slots);
    for (auto& [path, a] : slots)
        if (isFloating(a->dtype()) && a->dtype() != type)
            *a = a->astype(type);
}

void Module::setTraining(bool training)
{
    for (auto& [path, m] : modules())
        m->m_training = training;
}

std::shared_ptr<Module> Module::toQuantized(const QuantizationSettings&, bool) const
{
    return nullptr;
}

// The root itself is never replaced, since a swap needs the slot in a parent.
void quantize(Module& root, const QuantizationPredicate& predicate, bool convertWeights)
{
    struct Walker {
        const QuantizationPredicate& predicate;
        bool convert;
        void walk(Module& m, const std::string& prefix)
        {
            for (auto& c : m.m_children) {
                const std::size_t n = c.count();
                for (std::size_t i = 0; i < n; ++i) {
                    Module* child = c.get(i);
                    if (!child)
                        continue;
                    const std::string path = join(prefix, childKey(c.key, c.isList, i));
                    if (child->quantizable()) {
                        const auto settings = predicate(path, *child);
                        // A quantizable module without settings stays as it is, and its children
                        // are not visited.
                        if (!settings)
                            continue;
                        std::shared_ptr<Module> q;
                        try {
                            q = child->toQuantized(*settings, convert);
                        } catch (const QuantizationError& e) {
                            // Modules replaced before the failure keep their quantised form.
                            throw QuantizationError("module \"" + path + "\": " + e.what());
                        }
                        // The setter refuses a module that does not derive from the slot's
                        // declared type. On success the old child may be destroyed, so it must not
                        // be used afterwards.
                        if (!q || !c.set(i, q))
                            throw QuantizationError("module \"" + path + "\" cannot hold its quantized form");
                    } else {
                        walk(*child, path);
                    }
                }
            }
        }
    } walker{predicate, convertWeights};
    walker.walk(root, "");
}

} // namespace parlune::tensor
