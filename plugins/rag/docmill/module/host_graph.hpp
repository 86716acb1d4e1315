// The knowledge graph's Python side: the ingestion feed into the graph
// processor, the native processor's document core and detection, and the
// graph store's connections given back through the host.
//
// What runs where: an adapter is made and dropped with the GIL held (it owns
// Python objects); its methods are called by C++ logic running without the
// GIL and take the GIL for each Python call alone (common/py/edge.hpp's
// call_python), so a host error or interrupt crosses the logic as a carrier.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "common/py/pybind.hpp"
#include "plugins/rag/docmill/graph/document_deletion.hpp"
#include "plugins/rag/docmill/graph/document_processing.hpp"
#include "plugins/rag/docmill/graph/extraction.hpp"
#include "plugins/rag/docmill/graph/graph_store.hpp"
#include "plugins/rag/docmill/graph/graphrag_processor.hpp"
#include "plugins/rag/docmill/processor/ingest/ingest.hpp"

namespace docmill::bind {

// The knowledge-graph feed's one call into the graph processor. With the
// module's own GraphRAGProcessor, the document core runs directly (owner
// passed, detection deferred to finish_document, once per document); with
// another class bound there (a host's, a test's),
// GraphRAGProcessor().process_document(doc_data, user_id=...) runs on a fresh
// event loop of the calling thread, closed afterwards.
class PyGraphFeed final : public ingest::GraphFeed {
  public:
    void process_document(const common::Value &doc_data, const std::string &user_id) override;
    void finish_document(const std::string &user_id) override;

  private:
    bool detection_owed_ = false;
};

// The native GraphRAGProcessor's document core with detection deferred, when
// the module's GraphRAGProcessor is the native class: whether the document's
// chunks call for detection. nullopt when another class is bound there.
// Called without the GIL.
std::optional<bool> native_graph_document(const common::Value &doc_data, const std::string &owner);
// Community detection for `owner` on the native processor's store, logged as
// the document processing logs it. Called without the GIL.
void native_graph_detection(const std::string &owner);
// The native document core of `processor` run to its end without the GIL and
// no event loop (owner None), as GraphRAGProcessor.process_document resolves;
// nullopt when `processor` is not the module's own processor class or its
// process_document was put in another's place. GIL held.
std::optional<py::object> native_graph_process_blocking(py::handle processor, py::handle doc_data);

// The knowledge-graph store's connections: taken from the shared pool in C++,
// given back through `return_db_connection` of the store's `doc_processor`
// (read when the operation starts), with the GIL for that call alone.
class PyGraphConnections final : public graph::GraphConnections {
  public:
    explicit PyGraphConnections(py::object doc_processor) : doc_processor_(std::move(doc_processor)) {}
    ~PyGraphConnections() override;
    graph::ConnPtr take() override;
    void give_back(const graph::ConnPtr &conn) override;

  private:
    py::object doc_processor_;
};

// The connections of a KnowledgeGraph store object (its `doc_processor` read
// now); null when `obj` is not the module's KnowledgeGraph. GIL held.
std::unique_ptr<graph::GraphConnections> knowledge_graph_connections(py::handle obj);

// ---- GraphRAGProcessor ------------------------------------------------------------------

// A host value in the shapes the graph's flattening reads: text, maps (dict and
// its subclasses), lists, None, flags and numbers keep their kind; any other
// value arrives as its str(), or as None when it is empty, which is all the
// flattening takes of it. Integers beyond 64 bits travel as their digits.
common::Value graph_content_value(py::handle obj, int depth = 0);

// The module's GraphRAGProcessor class, its singleton's own __new__ kept; set
// once at registration.
void set_graph_processor_class(py::handle cls);
// The one processor object (made without initialisation when none exists yet);
// its check-and-create runs under the class's `_lock`. GIL held.
py::object graph_processor_object();

// The processor object's initialisation ports: its attributes, the module's
// settings, store and model slots. Made and dropped with the GIL held.
std::unique_ptr<graph::ProcessorHost> graph_processor_host(py::object self, py::object config);
// The host's AIProvider, looked up in `utils` at each extraction.
std::unique_ptr<graph::ExtractionModel> host_extraction_model();
// A host embedding model's embed_documents.
std::unique_ptr<graph::TextEmbedder> host_text_embedder(py::object model);

// The processor's store as the extraction writes to it: the module's
// KnowledgeGraph over the shared pool, a refusing store for any other
// `knowledge_graph`, none for None. GIL held.
struct GraphExtractionTarget {
    std::unique_ptr<graph::GraphConnections> connections;
    std::unique_ptr<graph::ExtractionStore> store;
};
GraphExtractionTarget graph_extraction_target(py::handle self);
// The processor's entity types as the prompt joins them; a value that cannot
// be joined is kept as the call's error (logged there). GIL held.
void read_graph_entity_types(py::handle self, graph::ExtractionCall &call);

// One document call's host side: the processor's attributes read now, the
// extraction's provider and store, the communities detection answers.
std::shared_ptr<graph::DocumentGraphPorts> graph_document_ports(py::object self);
graph::DocumentGraphOptions graph_document_options(py::handle self);
graph::GraphDocInput graph_document_input(py::handle doc_data);
struct GraphDocumentCall {
    graph::DocumentGraphResult result;
    std::shared_ptr<graph::DocumentGraphPorts> ports;  // made by graph_document_ports
};
// The call's record as process_document answers it. GIL held.
py::object graph_document_result(GraphDocumentCall &&call);

// Each source's deletion through the store object's own
// delete_document_graph_data (it takes the GIL per call); none when `kg` is
// None. `kg` is borrowed: the caller keeps it alive.
graph::SourceDeletion graph_source_deletion(py::handle kg, const std::optional<std::string> &owner);

}  // namespace docmill::bind
