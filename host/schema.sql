-- Tables the platform owns and docmill reads and writes, with the indexes its
-- search needs. Applied with psql; the vector dimensions are set-up parameters:
--   psql -v embedding_dim=1024 -v image_dim=512 -f host/schema.sql
-- (1024: the text-embedding model KURE-v1; 512: the CLIP ViT-B/32 image model).
-- Idempotent: a second run changes nothing.
\set ON_ERROR_STOP on

CREATE EXTENSION IF NOT EXISTS vector;

-- One row per stored chunk; (doc_id, chunk_index) is the upsert key.
CREATE TABLE IF NOT EXISTS document_embeddings (
    id                bigserial PRIMARY KEY,
    doc_id            text NOT NULL,
    filename          text,
    chunk_index       integer NOT NULL,
    chunk_text        text,
    embedding         vector(:embedding_dim),
    image_embedding   vector(:image_dim),
    user_id           text,
    source            text,
    modification_date text,
    metadata          jsonb,
    CONSTRAINT document_embeddings_doc_chunk_key UNIQUE (doc_id, chunk_index)
);

-- Nearest-neighbour search by cosine distance. Queries widen the candidate list
-- (hnsw.ef_search) to at least their limit and scan on while filters reject rows.
CREATE INDEX IF NOT EXISTS document_embeddings_embedding_hnsw
    ON document_embeddings USING hnsw (embedding vector_cosine_ops) WITH (m = 16, ef_construction = 64);

-- The character bigrams of a text, lower-cased, taken inside its words (no
-- bigram holds white space). A keyword of two or more characters can only occur
-- in a text whose bigrams include all of the keyword's, so a GIN index over this
-- function finds the candidate rows of a substring test (Korean nouns are often
-- two syllables, too short for trigrams); the exact ILIKE test runs on the
-- candidates. Words are cut first because substr() on UTF-8 text walks from the
-- start: per word the cost stays small, over a whole chunk it would grow with
-- the square of its length.
CREATE OR REPLACE FUNCTION text_bigrams(t text) RETURNS text[]
LANGUAGE sql IMMUTABLE STRICT PARALLEL SAFE AS $$
    SELECT coalesce(array_agg(DISTINCT substr(w, i, 2)), '{}')
    FROM regexp_split_to_table(lower(t), '\s+') AS w, generate_series(1, length(w) - 1) AS i
$$;

CREATE INDEX IF NOT EXISTS document_embeddings_chunk_text_bigrams
    ON document_embeddings USING gin (text_bigrams(chunk_text));

CREATE INDEX IF NOT EXISTS document_embeddings_user_source
    ON document_embeddings (user_id, source);
-- A removal for every owner finds and deletes a document's rows by its source alone.
CREATE INDEX IF NOT EXISTS document_embeddings_source
    ON document_embeddings (source);
CREATE INDEX IF NOT EXISTS document_embeddings_filename
    ON document_embeddings (filename);
-- A removal finds a document's rows under every spelling of its library by
-- how their source ends: a prefix of the reversed source, in byte order.
CREATE INDEX IF NOT EXISTS document_embeddings_source_reversed
    ON document_embeddings ((reverse(source) COLLATE "C"));

-- Documents as users see them in chat: one row per owner and file name.
CREATE TABLE IF NOT EXISTS chat_documents (
    id         bigserial PRIMARY KEY,
    user_id    text NOT NULL,
    filename   text NOT NULL,
    filesize   bigint,
    mimetype   text,
    filepath   text,
    created_at timestamp DEFAULT CURRENT_TIMESTAMP,
    updated_at timestamp DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS chat_documents_user_filename ON chat_documents (user_id, filename);

-- The knowledge graph.
CREATE TABLE IF NOT EXISTS graph_entities (
    id               serial PRIMARY KEY,
    name             text NOT NULL,
    type             text NOT NULL,
    description      text,
    properties       jsonb DEFAULT '{}'::jsonb,
    source_documents text[] DEFAULT '{}',
    user_id          text NOT NULL,
    created_at       timestamp DEFAULT CURRENT_TIMESTAMP,
    updated_at       timestamp DEFAULT CURRENT_TIMESTAMP,
    CONSTRAINT graph_entities_name_type_user_key UNIQUE (name, type, user_id)
);
-- The unique key leads with name: deletions and searches that filter by owner
-- need their own index.
CREATE INDEX IF NOT EXISTS graph_entities_user ON graph_entities (user_id);

-- No foreign keys to graph_entities: a document's entities are deleted before
-- the relationships that point at them, in one transaction.
CREATE TABLE IF NOT EXISTS graph_relationships (
    id                serial PRIMARY KEY,
    source_entity_id  integer NOT NULL,
    target_entity_id  integer NOT NULL,
    relationship_type text,
    description       text,
    weight            double precision DEFAULT 1.0,
    properties        jsonb DEFAULT '{}'::jsonb,
    source_documents  text[] DEFAULT '{}',
    user_id           text NOT NULL,
    created_at        timestamp DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS graph_relationships_user ON graph_relationships (user_id);
CREATE INDEX IF NOT EXISTS graph_relationships_source ON graph_relationships (source_entity_id);
CREATE INDEX IF NOT EXISTS graph_relationships_target ON graph_relationships (target_entity_id);

CREATE TABLE IF NOT EXISTS graph_communities (
    id               serial PRIMARY KEY,
    name             text,
    description      text,
    entities         integer[],
    entity_ids       integer[],
    source_documents text[],
    level            integer DEFAULT 0,
    properties       jsonb,
    user_id          text,
    created_at       timestamp DEFAULT CURRENT_TIMESTAMP
);
CREATE INDEX IF NOT EXISTS graph_communities_user ON graph_communities (user_id);
