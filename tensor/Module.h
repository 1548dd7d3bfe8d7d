#pragma once

// Modules hold parameters and child modules under string keys; a parameter's path is the chain of
// keys joined with dots ("encoder.layers.0.self_attn.linear_q.weight"), equal to the keys of the
// weight files. Modules are neither copyable nor movable, since they register their own members.

#include "tensor/Array.h"
#include "tensor/Quantized.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace parlune::tensor {

using ArrayMap = std::map<std::string, Array>;

// A parameter update that does not fit the module tree; the message names the path.
class ModuleError : public TensorError {
public:
    using TensorError::TensorError;
};

class Module {
public:
    Module() = default;
    virtual ~Module() = default;
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // Every parameter with its dotted path, depth first in registration order.
    std::vector<std::pair<std::string, Array>> parameters() const;
    ArrayMap parameterMap() const;
    // Every module with its path, the root first with path "".
    std::vector<std::pair<std::string, Module*>> modules();
    std::vector<std::pair<std::string, const Module*>> modules() const;

    enum class UpdateCheck {
        strict,    // every parameter receives a value, every weight names a parameter, shapes equal
        namesOnly, // every weight must name a parameter; anything may stay as it was
    };
    // Replaces parameters by the arrays at their paths. Nothing is changed when a check fails.
    void update(const ArrayMap& weights, UpdateCheck check = UpdateCheck::strict);

    // Converts every floating parameter (including quantisation scales and biases) to `type`;
    // integer parameters (packed weights) stay as they are.
    void castParameters(DType type);

    void setTraining(bool training);
    bool training() const { return m_training; }

    // Linear and Embedding layers (not yet quantised) can be replaced by a quantised form.
    virtual bool quantizable() const { return false; }
    // The quantised form of a quantizable module; null for every other module.
    // With `convertWeights` false the result holds zero placeholders of the right shapes, for a
    // module whose real weights are loaded next.
    virtual std::shared_ptr<Module> toQuantized(const QuantizationSettings& settings, bool convertWeights) const;

protected:
    void registerParameter(std::string key, Array& slot);
    template <typename T>
    void registerModule(std::string key, std::shared_ptr<T>& slot)
    {
        ChildSlot c;
        c.key = std::move(key);
        c.count = [] { return std::size_t{1}; };
        c.get = [&slot](std::size_t) -> Module* { return slot.get(); };
        c.set = [&slot](std::size_t, std::shared_ptr<Module> m) {
            auto typed = std::dynamic_pointer_cast<T>(m);
            if (!typed)
                return false;
            slot = std::move(typed);
            return true;
        };
        m_children.push_back(std::move(c));
    }
    // A list of modules keyed "key.0", "key.1", …
    template <typename T>
    void registerModules(std::string key, std::vector<std::shared_ptr<T>>& list)
    {
        ChildSlot c;
        c.key = std::move(key);
        c.isList = true;
        c.count = [&list] { return list.size(); };
        c.get = [&list](std::size_t i) -> Module* { return list[i].get(); };
        c.set = [&list](std::size_t i, std::shared_ptr<Module> m) {
            auto typed = std::dynamic_pointer_cast<T>(m);
            if (!typed)
                return false;
            list[i] = std::move(typed);
            return true;
        };
        m_children.push_back(std::move(c));
    }

private:
    struct ParamSlot {
        std::string key;
        Array* array;
    };
    struct ChildSlot {
        std::string key;
        bool isList = false;
        std::function<std::size_t()> count;
        std::function<Module*(std::size_t)> get;
        std::function<bool(std::size_t, std::shared_ptr<Module>)> set;
    };
    void collectParameters(const std::string& prefix, std::vector<std::pair<std::string, Array*>>& out) const;
    template <typename Fn>
    void forEachChild(Fn&& fn) const;

    std::vector<ParamSlot> m_params;
    std::vector<ChildSlot> m_children;
    bool m_training = true;

    friend void quantize(Module&,
                         const std::function<std::optional<QuantizationSettings>(const std::string&, const Module&)>&,
                         bool);
};

using QuantizationPredicate =
    std::function<std::optional<QuantizationSettings>(const std::string& path, const Module& module)>;

// Replaces every quantisable module for which `predicate` gives settings by its quantised form.
// Unsupported settings throw QuantizationError naming the module path.
void quantize(Module& root, const QuantizationPredicate& predicate, bool convertWeights = true);

} // namespace parlune::tensor
